# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# The Gitea screen in the terminal UI with no release host yet: the failed
# list with its hint; once the host is up, a version typed into the manual
# field installs.

command -v tmux >/dev/null || { echo "tmux not installed"; exit 77; }

tm() { tmux -S "$E/tmux.sock" "$@"; }
screen() { tm capture-pane -p -t ui; }
ui_wait() {  # PATTERN (grep -F) [SECONDS]
  ui_pattern=$1
  if ! wait_for "${2:-20}" eval 'screen | grep -qF -- "$ui_pattern"'; then
    fail "not on screen: $1"
    screen
    return 1
  fi
}
ui_open() {
  tm -f /dev/null new-session -d -x 100 -y 40 -s ui \
    "env -i PATH=$SYSTEM_PATH HOME=/root LANG=C.UTF-8 TERM=xterm-256color TMPDIR=$E/tmp bash --norc --noprofile"
  tm set-option -t ui status off >/dev/null
  tm send-keys -t ui "PS1='$ '; $BIN/hovrel; echo EXIT=\$?" Enter
  ui_wait "hovrel — Main menu"
}
ui_quit() {
  tm send-keys -t ui C-c
  ui_wait "EXIT=0"
  tm kill-server
}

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
