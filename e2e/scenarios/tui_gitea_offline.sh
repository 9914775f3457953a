# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# The Gitea screen in the terminal UI with no release host yet: the failed
# list with its hint; once the host is up, a version typed into the manual
# field installs.

need_tools tmux

ui_open
tm send-keys -t ui Enter
ui_wait "Couldn't load the version list:"
ui_wait "being unreachable."
ui_wait "Press r to retry. Type a version manually (empty = latest stable):"
start_release_host 1.23.4 1.24.0
tm send-keys -t ui v 1 . 2 3 . 4 Enter
ui_wait "How should Gitea serve traffic?"
tm send-keys -t ui Enter
ui_wait "Install Gitea — version: v1.23.4"
tm send-keys -t ui Enter
ui_wait "hovrel — Gitea install DONE" 90
tm send-keys -t ui x
ui_wait "  gitea         active · 1.23.4"
ui_quit
expect_gitea_serving 1.23.4
