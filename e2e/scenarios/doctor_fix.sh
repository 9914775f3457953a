# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $err...
# `hovrel doctor` on a broken host (the CA bundle lacks the release host's CA,
# no secrets file): exactly the two blockers; `doctor --fix --yes` installs
# ca-certificates through the package manager, generates the secrets file and
# its re-scan decides the exit status.

debian_host 12
plain_bundle="$E/out/ca-bundle.plain"
cp /etc/ssl/certs/ca-certificates.crt "$plain_bundle" 2>/dev/null || : >"$plain_bundle"
start_release_host 1.24.0
install_gitea 1.24.0

data="$E/data"
mkdir -p "$data"
mount -t tmpfs -o size=6g tmpfs "$data" || die "mounting the 6 GiB data volume"

# Broken: the bundle as it was before the release host's CA joined it.
cp "$plain_bundle" /etc/ssl/certs/ca-certificates.crt
expect_absent /etc/gitea/secrets.ini

before="$E/out/before-doctor"
host_state >"$before"

hovrel doctor --data-dir "$data"
expect_status 1
expect_stderr "error: doctor: 9 pass, 1 warn, 2 fail, 4 skip — 2 blocker(s) found, see above"
[[ $(grep -c 'FAIL:' "$out") -eq 2 ]] || fail "want exactly two FAIL lines, got: $(grep 'FAIL:' "$out")"
grep -q '^    warning: FAIL: outbound HTTPS reachable (https://dl.gitea.com/): .* — common causes: missing ca-certificates package, firewall blocking outbound HTTPS, DNS misconfigured$' "$out" ||
  fail "no reachability FAIL line"
grep -qxF '    warning: FAIL: secrets.ini real at /etc/gitea/secrets.ini: file missing — run `hovrel secrets generate --yes`' "$out" ||
  fail "no secrets-file FAIL line"
grep -qF "    warning: SECRET_KEY not using Gitea's public default: SECRET_KEY is empty" "$out" ||
  fail "no empty SECRET_KEY warning"
expect_host_unchanged "$before"

hovrel doctor --fix --data-dir "$data"
expect_status 1
expect_stderr "error: hovrel doctor --fix may install packages and write /etc/gitea/secrets.ini; pass --yes to proceed"
[[ ! -s $out ]] || fail "a refused fix printed: $(cat "$out")"
expect_host_unchanged "$before"
[[ ! -e $E/logs/apt-get.log ]] || fail "apt-get ran before --yes: $(cat "$E/logs/apt-get.log")"

hovrel doctor --fix --yes --data-dir "$data"
expect_status 0
expect_no_stderr
for line in '==> doctor: initial scan' '==> fix: install ca-certificates' '    FIX-OK: ca-certificates installed' \
  '==> fix: hovrel secrets generate' '    FIX-OK: 4 secrets written to /etc/gitea/secrets.ini' \
  '==> doctor: re-scan after fixes'; do
  grep -qxF -- "$line" "$out" || fail "missing line: $line"
done
[[ $(grep -n '' "$out" | grep -F -e '==> fix: install ca-certificates' -e '==> fix: hovrel secrets generate' \
  -e '==> doctor: re-scan after fixes' | cut -d: -f2-) == $'==> fix: install ca-certificates\n==> fix: hovrel secrets generate\n==> doctor: re-scan after fixes' ]] ||
  fail "fix stages out of order"
[[ $(tail -n 1 "$out") == "doctor: 11 pass, 1 warn, 0 fail, 4 skip" ]] || fail "last line: $(tail -n 1 "$out")"
# The re-scan's verdicts: both blockers gone.
sed -n '/^==> doctor: re-scan after fixes$/,$p' "$out" | grep -q 'FAIL:' && fail "the re-scan still fails"
[[ $(stat -c '%a %U' /etc/gitea/secrets.ini) == "640 git" ]] ||
  fail "secrets.ini: $(stat -c '%a %U %G' /etc/gitea/secrets.ini)"
grep -qxF 'install -y -q --no-install-recommends ca-certificates' "$E/logs/apt-get.log" ||
  fail "apt-get was not asked for ca-certificates: $(cat "$E/logs/apt-get.log")"

# A second fix has nothing left to do and never replaces the secrets file.
sum="$(sha256sum /etc/gitea/secrets.ini)"
hovrel doctor --fix --yes --data-dir "$data"
expect_status 0
[[ $(tail -n 1 "$out") == "doctor: 11 pass, 1 warn, 0 fail, 4 skip — doctor --fix: nothing to fix" ]] ||
  fail "last line: $(tail -n 1 "$out")"
[[ $(sha256sum /etc/gitea/secrets.ini) == "$sum" ]] || fail "the secrets file changed"
