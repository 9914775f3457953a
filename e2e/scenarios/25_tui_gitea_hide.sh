# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# Esc twice while the terminal UI's Gitea install waits at a closed download
# gate: the main menu with the banner of the hidden install; opening the
# gate lets the install finish and the banner goes.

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

start_release_host 1.24.0:gate

ui_open
tm send-keys -t ui Enter
ui_wait "(latest stable)"
tm send-keys -t ui Enter
ui_wait "How should Gitea serve traffic?"
tm send-keys -t ui Enter
ui_wait "Install Gitea — version: (latest stable)"
tm send-keys -t ui Enter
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
