#!/usr/bin/env bash
# Drives the UI fixture in a detached tmux session and checks what each way
# out leaves behind: the same terminal modes, the normal screen, a visible
# cursor; and that the layout follows the window.
set -uo pipefail
BIN=$1
# shellcheck source=../../../e2e/ci.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../../e2e/ci.sh" || { echo "FAIL: e2e/ci.sh not found"; exit 1; }
if ! command -v tmux >/dev/null; then
  # Under CI a test that cannot run fails; elsewhere it is skipped (77).
  under_ci && { echo "FAIL: tmux is not installed (scripts/setup --tests installs it)"; exit 1; }
  echo "SKIP: tmux is not installed"
  exit 77
fi

T=$(mktemp -d)
trap 'tmux -S "$T/sock" kill-server 2>/dev/null; rm -rf "$T"' EXIT
export LANG=C.UTF-8 LC_ALL=C.UTF-8 TERM=xterm-256color
tm() { tmux -S "$T/sock" "$@"; }
tm -f /dev/null new-session -d -x 100 -y 30 -s t "env -i PATH=$PATH LANG=C.UTF-8 TERM=screen bash --norc --noprofile"
tm set-option -g -t t status off >/dev/null
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
screen() { tm capture-pane -p -t t; }
wait_for() {  # PATTERN (grep -F) [SECONDS]
  local i
  for ((i = 0; i < ${2:-10} * 20; i++)); do
    screen | grep -qF -- "$1" && return 0
    sleep 0.05
  done
  echo "--- screen:"; screen; echo "---"
  return 1
}
# Polls a shell condition for up to SECONDS (10 by default): a loaded machine
# redraws late, so nothing here relies on a fixed pause.
wait_until() {  # CONDITION [SECONDS]
  local i
  for ((i = 0; i < ${2:-10} * 20; i++)); do
    eval "$1" && return 0
    sleep 0.05
  done
  return 1
}
panel_widths() { screen | grep '│' | while IFS= read -r l; do printf '%s\n' "$l" | wc -L; done | sort -u; }
pane_tty=$(tm display -p -t t '#{pane_tty}')
# The shell's own modes, as its line editor sets them once it shows a prompt:
# read before that, they are the terminal's defaults and never come back.
tm send-keys -t t "PS1=ready'\$ '" Enter
wait_for 'ready$' || fail "the shell showed no prompt"
modes_before=$(stty -g <"$pane_tty")

start() {  # MODE
  tm send-keys -t t "clear" Enter
  tm clear-history -t t
  rm -f "$T/pid"
  tm send-keys -t t "$BIN $1 $T/pid; echo EXIT=\$?" Enter
  wait_for "hovrel — " || fail "$1: the UI did not open"
  for ((i = 0; i < 100; i++)); do [[ -s $T/pid ]] && break; sleep 0.05; done
}
check_restored() {  # NAME
  wait_for "EXIT=" 15 || { fail "$1: did not end"; return; }
  # EXIT= shows before the shell's line editor takes the terminal back.
  wait_until '[[ $(stty -g <"$pane_tty") == "$modes_before" ]]' 5 ||
    fail "$1: terminal modes changed: $(stty -g <"$pane_tty") after $modes_before"
  [[ $(tm display -p -t t '#{alternate_on}') == 0 ]] || fail "$1: still on the alternate screen"
  [[ $(tm display -p -t t '#{cursor_flag}') == 1 ]] || fail "$1: cursor hidden"
}
expect_drained() {  # NAME
  screen | grep -qF 'cancelling "Scripted op" and waiting for it to finish…' || fail "$1: no cancelling line"
  screen | grep -q '^FAILED: ' || fail "$1: no final FAILED line"
  screen | grep -qF 'EXIT=0' || fail "$1: exit status not 0"
}

# Every way out.
start progress; wait_for "    warning: disk nearly full" || fail "q: the warning did not show"; tm send-keys -t t q
check_restored q; expect_drained q
start progress; tm send-keys -t t C-c
check_restored ctrl+c; expect_drained ctrl+c
start progress; wait_for "==> wait" || fail "SIGTERM: events did not arrive"; kill -TERM "$(cat "$T/pid")"
check_restored SIGTERM; expect_drained SIGTERM
start progress; wait_for "==> wait" || fail "SIGHUP: events did not arrive"; kill -HUP "$(cat "$T/pid")"
check_restored SIGHUP; expect_drained SIGHUP
start throw; tm send-keys -t t x
check_restored throw
screen | grep -qF 'error: tui: internal error: boom' || fail "throw: no internal error line"
screen | grep -qF 'EXIT=1' || fail "throw: exit status not 1"
start progress; wait_for "==> wait" || fail "SIGABRT: events did not arrive"; kill -ABRT "$(cat "$T/pid")"
check_restored SIGABRT
screen | grep -qF 'EXIT=134' || fail "SIGABRT: not ended by the signal"

# Layout: a panel as wide as the window, re-laid on resize; nothing wraps at
# 40 columns; wide characters keep the right border in its column.
start progress
wait_for "==> wait" || fail "layout: events did not arrive"
wait_until '[[ $(panel_widths) == 100 ]]' || fail "layout: panel rows not 100 columns wide: $(panel_widths)"
screen | grep -qF '│     中文 名前 check ok' || fail "layout: UTF-8 line missing"
tm resize-window -t t -x 60 -y 20
wait_until '[[ $(panel_widths) == 60 ]]' || fail "resize: panel rows not 60 columns wide: $(panel_widths)"
wait_until '[[ $(screen | head -1) == "hovrel — Scripted op …" ]]' || fail "resize: title not on the first row"
tm resize-window -t t -x 40 -y 30
wait_until '[[ $(panel_widths) == 40 ]]' || fail "40 columns: the panel was not re-laid: $(panel_widths)"
[[ $(tm capture-pane -p -t t | wc -l) == $(tm capture-pane -pJ -t t | wc -l) ]] || fail "40 columns: a row wrapped"
tm send-keys -t t q
check_restored layout
tm resize-window -t t -x 100 -y 30

# The main menu over the fake core.
start menu
wait_for "active · 1.24.2" || fail "menu: no gitea line"
tm send-keys -t t '?'
wait_for "─── Help ───" || fail "menu: no help overlay"
tm send-keys -t t q
check_restored menu

# No terminal to read keys from: stdout is the pane, but there is neither a
# terminal on stdin nor a controlling one.
tm send-keys -t t "clear; setsid -w $BIN menu $T/pid </dev/null; echo EXIT=\$?" Enter
wait_for "EXIT=" || fail "no-tty: did not end"
screen | grep -qF 'error: tui: no terminal to read keys from: /dev/tty: ' || fail "no-tty: no error line"
screen | grep -qF 'EXIT=1' || fail "no-tty: exit status not 1"

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "ok"
