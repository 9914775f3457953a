# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# The runner register and reconfigure screens in the terminal UI against the
# real operations: a host runner registered with a token the fake Gitea
# issued, then moved to the docker executor with a fresh token and an admin
# token; the old registration is deleted and no token ever shows on screen.

need_tools tmux

start_release_host 1.24.0 runner-2.1.0
debian_host 12
# No Docker data directory yet: the disk-space probe has nothing to judge.
rm -rf /var/lib/docker
install_gitea 1.24.0

hovrel runner install --executor host --yes --to v2.1.0
expect_status 0

token1=tok-25-first-a1b2 token2=tok-25-second-c3d4 admin=adm-25-pat-e5f6
printf '%s\n%s\n' "$token1" "$token2" >"$E/control/runner-tokens"
printf '%s\n' "$admin" >"$E/control/admin-token"

# Every screen seen is kept, so that a token drawn even once is caught.
seen="$E/screens"
: >"$seen"
keep() { screen >>"$seen"; }
stars() { printf '%*s' "${#1}" '' | tr ' ' '*'; }
runner_uuid() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["uuid"])' /var/lib/gitea-runner/.runner; }

ui_open
tm send-keys -t ui Down Enter
ui_wait "Pick a runner action:"
tm send-keys -t ui Down Enter
ui_wait "Register the runner with a Gitea instance."
tm send-keys -t ui -l "http://127.0.0.1:3000"
tm send-keys -t ui Tab
tm send-keys -t ui -l "$token1"
ui_wait "Token:          > $(stars "$token1")"
keep
tm send-keys -t ui Enter
ui_wait "hovrel — Runner register DONE" 90
keep
old="$(runner_uuid)"
[[ $old =~ ^[0-9a-f-]{36}$ ]] || fail ".runner holds no registration after the register screen: $old"
cp /etc/systemd/system/gitea-runner.service "$E/unit.before"

tm send-keys -t ui x
ui_wait "hovrel — Main menu"
tm send-keys -t ui Down Enter
ui_wait "Pick a runner action:"
tm send-keys -t ui Down Down Enter
ui_wait "Reconfigure: switch executor mode on an existing runner."
tm send-keys -t ui Down Enter
ui_wait "Reconfigure to executor: docker"
tm send-keys -t ui -l "http://127.0.0.1:3000"
tm send-keys -t ui Tab
tm send-keys -t ui -l "$token2"
tm send-keys -t ui Tab Tab Tab Tab Tab
tm send-keys -t ui -l "$admin"
ui_wait "Admin PAT (opt): > $(stars "$admin")"
keep
tm send-keys -t ui Enter
ui_wait "hovrel — Runner reconfigure (docker) DONE" 120
keep
screen | grep -qF "old runner registration deleted" || fail "the clean-up line is missing from the progress log"
tm send-keys -t ui x
ui_wait "hovrel — Main menu"
keep
ui_quit

new="$(runner_uuid)"
[[ $new != "$old" && $new =~ ^[0-9a-f-]{36}$ ]] || fail ".runner does not hold a new registration: $new (old $old)"
cmp -s "$E/unit.before" /etc/systemd/system/gitea-runner.service || fail "the unit file changed"
expect_unit gitea-runner.service ActiveState active
expect_unit docker.service ActiveState active
grep -qF -e "$token1" -e "$token2" -e "$admin" "$seen" && fail "a token was drawn on screen"
true
