# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $err...
# `hovrel doctor` on a healthy host: Gitea installed and running, its secrets
# in app.ini and in the secrets file, the release host reachable. Every
# check passes but the runner's, and the probe changes nothing.

start_release_host 1.24.0
install_gitea 1.24.0

# The secrets as an operator who set them up by hand has them.
sed -i '/^\[security\]$/a SECRET_KEY = 9fT2kq7ZpX4mW8vB3nR6yL1cH5dJ0sGa\nINTERNAL_TOKEN = it-4f8e2a9c1b7d3e6f0a5c8b2d9e1f4a7c' \
  /etc/gitea/app.ini
printf '\n[oauth2]\nJWT_SECRET = jw-Qm3Xr8Tz1Vb6Nc4Lp9Ks2Hd7Fg5Ja0We\n' >>/etc/gitea/app.ini
printf '[secrets]\nSECRET_KEY = 9fT2kq7ZpX4mW8vB3nR6yL1cH5dJ0sGa\nINTERNAL_TOKEN = it-4f8e2a9c1b7d3e6f0a5c8b2d9e1f4a7c\nJWT_SECRET = jw-Qm3Xr8Tz1Vb6Nc4Lp9Ks2Hd7Fg5Ja0We\nLFS_JWT_SECRET = lf-Zx5Cv8Bn1Mq4Wr7Ty0Ui3Op6As9Df2Gh\n' \
  >/etc/gitea/secrets.ini
chown root:git /etc/gitea/secrets.ini
chmod 0640 /etc/gitea/secrets.ini

# A data volume of a fixed size, so that the disk verdict does not depend on
# the machine running the scenario.
data="$E/data"
mkdir -p "$data"
mount -t tmpfs -o size=6g tmpfs "$data" || die "mounting the 6 GiB data volume"

before="$E/out/before-doctor"
host_state >"$before"

hovrel doctor --data-dir "$data"
expect_status 0
expect_no_stderr
expect_stdout <<OUT
==> systemd present
    PASS: systemd detected (/run/systemd/system) — full feature set available
==> outbound HTTPS reachable (https://dl.gitea.com/)
    PASS: https://dl.gitea.com/
==> disk free at $data
    PASS: disk free at $data: 6 GiB free
==> effective UID
    PASS: running as root
==> gitea binary at /usr/local/bin/gitea
    PASS: gitea binary at /usr/local/bin/gitea (mode -rwxr-xr-x, * bytes)
==> app.ini parseable at /etc/gitea/app.ini
    PASS: app.ini parseable at /etc/gitea/app.ini (* sections)
==> secrets.ini real at /etc/gitea/secrets.ini
    PASS: secrets.ini real at /etc/gitea/secrets.ini (4 secrets present, none stub)
==> SECRET_KEY not using Gitea's public default
    PASS: SECRET_KEY is set (non-default)
==> https/port/capability coherent
    PASS: https/port/capability coherent (serving plain http — no capability requirement)
==> server.LOCAL_ROOT_URL set for https
    PASS: server.LOCAL_ROOT_URL set for https (serving plain http — no LOCAL_ROOT_URL requirement)
==> gitea.service active
    PASS: gitea.service active
==> gitea.service enabled at boot
    PASS: gitea.service enabled at boot
==> runner binary at /usr/local/bin/gitea-runner
    SKIP: runner binary at /usr/local/bin/gitea-runner not found
    SKIP: runner-side checks (no /usr/local/bin/gitea-runner) — run after \`hovrel runner install\`
doctor: 12 pass, 0 warn, 0 fail, 4 skip
OUT
expect_host_unchanged "$before"

# Nothing to fix: the first pass's verdict with a note, and still no change.
hovrel doctor --fix --yes --data-dir "$data"
expect_status 0
expect_no_stderr
[[ $(head -n 1 "$out") == "==> doctor: initial scan" ]] || fail "first line: $(head -n 1 "$out")"
[[ $(tail -n 1 "$out") == "doctor: 12 pass, 0 warn, 0 fail, 4 skip — doctor --fix: nothing to fix" ]] ||
  fail "last line: $(tail -n 1 "$out")"
grep -q '^==> doctor: re-scan after fixes$' "$out" && fail "a re-scan without fixes"
expect_host_unchanged "$before"

# An unreachable address of the operator's choosing fails its check alone.
hovrel doctor --data-dir "$data" --dl-host https://127.0.0.1:1/
expect_status 1
expect_stderr "error: doctor: 11 pass, 0 warn, 1 fail, 4 skip — 1 blocker(s) found, see above"
grep -q '^    warning: FAIL: outbound HTTPS reachable (https://127.0.0.1:1/): .* — common causes: missing ca-certificates package, firewall blocking outbound HTTPS, DNS misconfigured$' "$out" ||
  fail "no reachability FAIL line for the operator's address"
