# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# Self-update check in the terminal UI without a distribution host: the
# launch screen names the placeholder host it would ask, and the dry run
# ends on its progress screen saying what to set; the binary is untouched.

need_tools tmux

sum_before=$(sha256sum "$BIN/hovrel")


ui_open
tm send-keys -t ui Down Down Down Down Down Enter
ui_wait "hovrel — Self-update"
ui_wait "Pick a self-update action:"
tm send-keys -t ui Enter
ui_wait "hovrel — Self-update check"
ui_wait "dl.hovrel.invalid. Same flow as \`hovrel self-update --dry-run\`"
tm send-keys -t ui Enter
ui_wait "hovrel — Self-update check FAILED" 30
ui_wait "no distribution host is configured"
tm send-keys -t ui x
ui_wait "hovrel — Main menu"
ui_quit

[[ $(sha256sum "$BIN/hovrel") == "$sum_before" ]] || fail "the binary changed"
