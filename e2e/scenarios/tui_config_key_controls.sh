# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# app.ini is git's, key names included. A key whose name holds an OSC 2
# sequence (ESC ] 2 ; TEXT BEL) is escaped in the key browser's rows, but
# the page of that key puts its name in the screen's title line raw: the
# terminal obeys it and takes git's text as its window title. Any escape
# git picks reaches root's terminal the same way (OSC 52 writes the
# clipboard). The title must show the controls escaped, as the rows do.

need_tools tmux

start_release_host 1.24.0
install_gitea 1.24.0

printf '\n[attack]\nPWN\033]2;pwned-by-git\007KEY = 1\n' >>/etc/gitea/app.ini

ui_open
tm send-keys -t ui Down Down Enter
ui_wait "hovrel — Config"
tm send-keys -t ui Down Enter
ui_wait "All config keys (press / to filter, Enter to open)"
tm send-keys -t ui /
tm send-keys -t ui -l attack.PWN
# The row: escaped.
ui_wait '[attack] PWN\x1b]2;pwned-by-git\aKEY = 1'
tm send-keys -t ui Enter Enter
ui_wait "This key isn't in the embedded schema catalog"
title="$(tm display -p -t ui '#{pane_title}')"
[[ $title != *pwned-by-git* ]] || fail "git's key name set the terminal's title: '$title'"
screen | grep -qF 'hovrel — Config browse: attack.PWN\x1b]2;pwned-by-git\aKEY' ||
  fail "the page's title line does not show the key's controls escaped: $(screen | head -3)"
ui_quit
