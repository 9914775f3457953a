# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# q while the terminal UI's Gitea install is downloading: the shell screen
# comes back with the cancelling line and the cancellation failure, the UI
# exits 0, and the host is as it was.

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

start_release_host 1.24.0:stall
before="$E/host-before"
host_state >"$before"

ui_open
tm send-keys -t ui Enter
ui_wait "(latest stable)"
tm send-keys -t ui Enter
ui_wait "How should Gitea serve traffic?"
tm send-keys -t ui Enter
ui_wait "Install Gitea — version: (latest stable)"
tm send-keys -t ui Enter
partial() { [[ -n $(find /usr/local/bin -name 'hovrel-download-*' -size +0c) ]]; }
wait_for 60 partial || die "the download never started"
tm send-keys -t ui q
ui_wait "EXIT=0" 60
ui_wait 'cancelling "Gitea install" and waiting for it to finish…'
ui_wait "FAILED: "
tm capture-pane -p -J -t ui | grep -F "FAILED: " | grep -qF "context canceled" || fail "the failure is not the cancellation"
tm kill-server
expect_host_unchanged "$before"
expect_absent /usr/local/bin/gitea /etc/gitea/app.ini /etc/systemd/system/gitea.service
