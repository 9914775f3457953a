# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $err...
# hovrel's own gitea.service, with a drop-in (what `systemctl edit` writes)
# that makes it run Gitea from git's home: the upgrade, and the install with
# --rewrite-unit, see what systemd runs and refuses in "inspect", naming the
# drop-in's executable, with nothing changed; adopt's plan says what the
# drop-in changes. The file in git's home is a wrapper that logs its
# caller's uid: root never runs it.

start_release_host 1.24.0 1.25.1
install_gitea 1.24.0

install -d -o git -g git -m 0755 /home/git
install -o git -g git -m 0755 /usr/local/bin/gitea /home/git/gitea.real
install -m 0666 /dev/null "$E/logs/gitea-calls.log"
cat >/home/git/gitea <<WRAPPER
#!/bin/sh
echo "\$(id -u) \$1" >>$E/logs/gitea-calls.log
exec /home/git/gitea.real "\$@"
WRAPPER
chown git:git /home/git/gitea
chmod 0755 /home/git/gitea
mkdir -p /etc/systemd/system/gitea.service.d
cat >/etc/systemd/system/gitea.service.d/override.conf <<'DROPIN'
[Service]
ExecStart=
ExecStart=/home/git/gitea web --config /etc/gitea/app.ini
DROPIN
"$BIN/hovrel_e2e_systemd" call Reload >/dev/null || die "reloading the mock systemd"
"$BIN/hovrel_e2e_systemd" call RestartUnit gitea.service >/dev/null || die "restarting gitea.service"
wait_for 10 eval "http_get 3000 /api/healthz 2>/dev/null | grep -q ' 200 '" || die "Gitea does not answer from /home/git"
grep -q "^$(id -u git) web\$" "$E/logs/gitea-calls.log" ||
  die "systemd did not run the drop-in's executable as git: $(cat "$E/logs/gitea-calls.log")"

refusal="error: core: a drop-in of gitea.service makes it run /home/git/gitea, not /usr/local/bin/gitea where hovrel installs Gitea — an upgrade would leave the unit running that executable; remove the ExecStart= override from gitea.service's drop-ins (\`systemctl cat gitea.service\` lists them), run \`systemctl daemon-reload\`, then re-run"
host_state >"$E/before"
for command in upgrade "install --rewrite-unit"; do
  # shellcheck disable=SC2086 # the command and its flag are words of their own
  hovrel gitea $command --yes --to v1.25.1
  expect_status 1
  expect_stderr "$refusal"
  [[ $(grep '^==> ' "$out") == $'==> preflight\n==> inspect' ]] || fail "the upgrade went past inspect: $(cat "$out")"
  expect_host_unchanged "$E/before"
done
expect_gitea_serving 1.24.0

hovrel gitea adopt
expect_status 0
expect_no_stderr
grep -qxF '    note: a drop-in of gitea.service changes ExecStart: the unit file says "/usr/local/bin/gitea web --config /etc/gitea/app.ini", systemd runs "/home/git/gitea web --config /etc/gitea/app.ini"' "$out" ||
  fail "adopt's plan does not name the drop-in's change: $(cat "$out")"
expect_host_unchanged "$E/before"

# Once the drop-in is gone, the upgrade goes on.
rm -r /etc/systemd/system/gitea.service.d
"$BIN/hovrel_e2e_systemd" call Reload >/dev/null || die "reloading the mock systemd"
hovrel gitea upgrade --yes --to v1.25.1
expect_status 0
expect_no_stderr
expect_gitea_serving 1.25.1

if awk '$1 == 0' "$E/logs/gitea-calls.log" | grep -q .; then
  fail "root ran git's executable: $(cat "$E/logs/gitea-calls.log")"
fi
