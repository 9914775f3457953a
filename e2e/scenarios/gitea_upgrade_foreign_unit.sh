# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $err...
# gitea.service edited by hand to run Gitea from git's home (/home/git/gitea):
# `gitea upgrade` would put the release in /usr/local/bin, where nothing runs
# it, so it refuses in "inspect", naming the unit's executable and the way
# on, and changes nothing. Once `gitea adopt --unit` has made the unit
# hovrel's, the upgrade goes on and the unit runs the new release.

start_release_host 1.24.0 1.25.1
install_gitea 1.24.0

install -d -o git -g git -m 0755 /home/git
install -o git -g git -m 0755 /usr/local/bin/gitea /home/git/gitea
sed -i -e 's|^ExecStart=/usr/local/bin/gitea |ExecStart=/home/git/gitea |' \
  -e 's|^\[Service\]$|[Service]\nLimitNOFILE=65535|' /etc/systemd/system/gitea.service
grep -qxF 'ExecStart=/home/git/gitea web --config /etc/gitea/app.ini' /etc/systemd/system/gitea.service ||
  die "the unit does not run /home/git/gitea: $(cat /etc/systemd/system/gitea.service)"
"$BIN/hovrel_e2e_systemd" call Reload >/dev/null || die "reloading the mock systemd"
"$BIN/hovrel_e2e_systemd" call RestartUnit gitea.service >/dev/null || die "restarting gitea.service"
wait_for 10 eval "http_get 3000 /api/healthz 2>/dev/null | grep -q ' 200 '" || die "Gitea does not answer from /home/git"

host_state >"$E/before"
hovrel gitea upgrade --yes --to v1.25.1
expect_status 1
expect_stderr "error: core: gitea.service runs /home/git/gitea, not /usr/local/bin/gitea where hovrel installs Gitea, and hovrel did not write that unit — an upgrade would leave the unit running the old executable; run \`hovrel gitea adopt --unit --yes\` first so that hovrel manages the unit (or pass --rewrite-unit to replace it with hovrel's template)"
[[ $(grep '^==> ' "$out") == $'==> preflight\n==> inspect' ]] || fail "the upgrade went past inspect: $(cat "$out")"
expect_host_unchanged "$E/before"
expect_gitea_serving 1.24.0

hovrel gitea adopt --yes --unit
expect_status 0
expect_no_stderr
grep -qxF 'ExecStart=/home/git/gitea web --config /etc/gitea/app.ini' /etc/systemd/system/gitea.service ||
  fail "adopt changed what the unit runs: $(cat /etc/systemd/system/gitea.service)"

hovrel gitea upgrade --yes --to v1.25.1
expect_status 0
expect_no_stderr
grep -qxF 'ExecStart=/usr/local/bin/gitea web --config /etc/gitea/app.ini' /etc/systemd/system/gitea.service ||
  fail "the upgraded unit: $(cat /etc/systemd/system/gitea.service)"
expect_gitea_serving 1.25.1
[[ $(binary_version /home/git/gitea) == 1.24.0 ]] || fail "/home/git/gitea changed"
