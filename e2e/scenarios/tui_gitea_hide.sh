# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# Esc twice while the terminal UI's Gitea install waits at a closed download
# gate: the main menu with the banner of the hidden install; opening the
# gate lets the install finish and the banner goes.

need_tools tmux

start_release_host 1.24.0:gate

ui_open
ui_install_gitea
wait_for 60 test -e "$E/control/requested-1.24.0" || die "the download never started"
ui_wait "==> download"
tm send-keys -t ui Escape
sleep 0.3
tm send-keys -t ui Escape
ui_wait "hovrel — Main menu"
ui_wait "Gitea install — operation in progress…"
touch "$E/control/release-1.24.0"
banner_gone() { ! screen | grep -qF "operation in progress"; }
wait_for 90 banner_gone || fail "the banner stayed after the install ended"
tm send-keys -t ui r
ui_wait "  gitea         active · 1.24.0"
ui_quit
expect_gitea_serving 1.24.0
