# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# Doctor run in the terminal UI on a host with Gitea installed and nothing
# more: the launch screen names Gitea's download host, and the run fails on
# its one blocker, the missing secrets file, with the doctor's summary.

need_tools tmux

start_release_host 1.24.0
install_gitea 1.24.0


ui_open
tm send-keys -t ui Down Down Down Down Enter
ui_wait "hovrel — Doctor"
ui_wait "Pick a doctor action:"
tm send-keys -t ui Enter
ui_wait "hovrel — Doctor run"
ui_wait "  - host prereqs (systemd, outbound HTTPS to dl.gitea.com,"
tm send-keys -t ui Enter
ui_wait "hovrel — Doctor run FAILED" 60
# The sandbox's /var/lib has a fixed size (lib.sh), so its verdict is known.
ui_wait "PASS: disk free at /var/lib: 7 GiB free"
ui_wait "warning: FAIL: secrets.ini real at /etc/gitea/secrets.ini: file missing"
ui_wait "warning: SECRET_KEY not using Gitea's public default: SECRET_KEY is empty"
[[ $(screen | grep -c 'FAIL:') -eq 1 ]] || fail "want one blocker in the log: $(screen | grep 'FAIL:')"
summary='FAILED: doctor: 10 pass, 1 warn, 1 fail, 4 skip — 1 blocker(s) found, see above'
screen | grep -qxF "$summary" || { screen; fail "no verdict line: $summary"; }
tm send-keys -t ui x
ui_wait "hovrel — Main menu"
ui_quit
