# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# Doctor run in the terminal UI on an installed host: the launch screen names
# Gitea's download host, and the progress screen ends with the doctor's
# summary line, whatever its verdict.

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
summary='doctor: [0-9]+ pass, [0-9]+ warn, [0-9]+ fail, [0-9]+ skip'
wait_for 60 eval 'screen | grep -qE "hovrel — Doctor run (DONE|FAILED)"' \
  || { screen; fail "the doctor did not finish"; }
screen | grep -qE "^ *(│ *)?(FAILED: )?$summary" || { screen; fail "no summary line"; }
tm send-keys -t ui x
ui_wait "hovrel — Main menu"
ui_quit
