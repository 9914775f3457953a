# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# The runner install screen in the terminal UI: no version list before an
# executor is picked, the refusal of dind-rootless, then a host install of
# the latest release with the default paths, as the command line's.

need_tools tmux

start_release_host runner-2.1.0 runner-2.0.3

ui_open
tm send-keys -t ui Down Enter
ui_wait "hovrel — Runner"
ui_wait "Pick a runner action:"
tm send-keys -t ui Enter
ui_wait "hovrel — Runner install"
ui_wait "Pick an executor mode:"
tm send-keys -t ui Down Down Down Down Enter
ui_wait "ERROR: dind-rootless: not implemented yet — pick another mode"
tm send-keys -t ui Up Up Up Up
ui_wait "> host"
screen | grep -qF "ERROR:" && fail "the refusal stayed after a move"
tm send-keys -t ui Enter
ui_wait "Install runner — executor: host"
ui_wait "(latest stable)"
tm send-keys -t ui Enter
ui_wait "Install Runner — executor: host, version: (latest stable)"
tm send-keys -t ui Enter
ui_wait "hovrel — Runner install (host) DONE" 90
tm send-keys -t ui x
ui_wait "hovrel — Main menu"
ui_quit
expect_path /usr/local/bin/gitea-runner 755 root root
expect_path /var/lib/gitea-runner 750 gitea-runner gitea-runner
expect_path /etc/systemd/system/gitea-runner.service 644 root root
