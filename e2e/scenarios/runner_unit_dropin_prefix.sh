# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $err...
# A runner set up by hand whose unit file says User=root while a drop-in
# (what `systemctl edit` writes) says User=act_runner, and whose ExecStart
# carries systemd's "-" prefix: hovrel takes the account and the executable
# systemd really runs. The executable is never run as root, adopt's plan
# names the drop-in's change, and install and upgrade replace the unit's
# executable, never a file under the operator's working directory. A unit
# whose executable is a bare name is refused up front, naming the unit.

start_release_host runner-2.1.0 runner-2.2.0
handmade_runner 2.0.3
sed -i -e 's|^User=act_runner$|User=root|' \
  -e 's|^ExecStart=/var/lib/act/bin/act_runner |ExecStart=-/var/lib/act/bin/act_runner |' \
  /etc/systemd/system/gitea-runner.service
mkdir -p /etc/systemd/system/gitea-runner.service.d
printf '[Service]\nUser=act_runner\n' >/etc/systemd/system/gitea-runner.service.d/override.conf
"$BIN/hovrel_e2e_systemd" call Reload >/dev/null || die "daemon-reload"
[[ $(unit_prop gitea-runner.service User) == act_runner ]] || die "the drop-in's User= is not systemd's"

mkdir -p "$E/cwd"
cd "$E/cwd" || die "cd $E/cwd"

host_state >"$E/before"
hovrel runner adopt
expect_status 0
expect_no_stderr
grep -qxF '    adopting the runner at unit gitea-runner.service (binary /var/lib/act/bin/act_runner, work dir /var/lib/act/work) — the registration is never touched; adopt only normalizes management around it' "$out" ||
  fail "adopt's opening line: $(cat "$out")"
grep -qxF '    note: a drop-in of gitea-runner.service changes User: the unit file says "root", systemd runs "act_runner"' "$out" ||
  fail "adopt's plan does not name the drop-in's change: $(cat "$out")"
expect_host_unchanged "$E/before"

hovrel runner install --executor host --yes --to v2.1.0
expect_status 0
expect_no_stderr
expect_path /var/lib/act/bin/act_runner 755 root root
[[ $(as_account act_runner /var/lib/act/bin/act_runner --version) == 'gitea-runner version v2.1.0' ]] || fail "the installed executable"

hovrel runner upgrade --to v2.2.0 --yes
expect_status 0
expect_no_stderr
[[ $(as_account act_runner /var/lib/act/bin/act_runner --version) == 'gitea-runner version v2.2.0' ]] || fail "the upgraded executable"
[[ -z $(ls -A "$E/cwd") ]] || fail "hovrel wrote under the working directory: $(find "$E/cwd")"

# A bare name is looked up in a search path hovrel cannot tell.
sed -i 's|^ExecStart=-/var/lib/act/bin/act_runner |ExecStart=-act_runner |' /etc/systemd/system/gitea-runner.service
"$BIN/hovrel_e2e_systemd" call Reload >/dev/null || die "daemon-reload"
host_state >"$E/before"
hovrel runner upgrade --to v2.1.0 --yes
expect_status 1
# shellcheck disable=SC2016 # the back-quotes are the message's own text
expect_stderr 'error: core: inspecting the runner install: core: gitea-runner.service runs "act_runner", which is not an absolute path — write the executable'"'"'s absolute path in gitea-runner.service'"'"'s ExecStart=, run `systemctl daemon-reload`, then re-run'
expect_host_unchanged "$E/before"
cd / || die "cd /"

[[ -s $E/logs/runner-calls.log ]] || fail "the runner's executable never ran"
if awk '$1 == 0 || $2 == 0' "$E/logs/runner-calls.log" | grep -q .; then
  fail "root ran the account's executable: $(awk '$1 == 0 || $2 == 0' "$E/logs/runner-calls.log")"
fi
