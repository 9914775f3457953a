# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# The Gitea screen in the terminal UI on an installed host: the upgrade form
# with the live paths, its guard on the data directory, then the upgrade.

need_tools tmux

start_release_host 1.23.4 1.24.0
install_gitea 1.23.4

ui_open
ui_wait "  gitea         active · 1.23.4"
tm send-keys -t ui Enter
ui_wait "hovrel — Gitea upgrade"
ui_wait "(latest stable)"
tm send-keys -t ui Enter
ui_wait "Detected an existing Gitea install (v1.23.4) —"
ui_wait "Upgrade Gitea — version: (latest stable)"
ui_wait "Data:   > /var/lib/gitea"
tm send-keys -t ui x Enter
ui_wait "the live install keeps data at /var/lib/gitea — an upgrade never moves data"
tm send-keys -t ui BSpace Enter
ui_wait "hovrel — Gitea install DONE" 90
tm send-keys -t ui x
ui_wait "  gitea         active · 1.24.0"
ui_quit
expect_gitea_serving 1.24.0
