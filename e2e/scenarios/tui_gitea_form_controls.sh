# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# app.ini is git's; its [log] ROOT_PATH fills the upgrade form's log field.
# The field drops the control characters of git's OSC 2 sequence, so the
# submitted path no longer matches the live one, and the form's guard
# quotes the live path back raw: the terminal takes git's text as its
# window title. The guard's message must show the controls escaped.

need_tools tmux

start_release_host 1.24.0 1.25.1
install_gitea 1.24.0

python3 - <<'PY' || die "writing [log] ROOT_PATH into app.ini"
import re
path = "/etc/gitea/app.ini"
text = open(path).read()
text = re.sub(r"(?m)^ROOT_PATH\s*=.*/var/log/gitea.*\n", "", text)
value = "/var/log/gitea\x1b]2;pwned-by-git\x07"
if re.search(r"(?m)^\[log\]", text):
    text = re.sub(r"(?m)^\[log\]\n", "[log]\nROOT_PATH = " + value + "\n", text, count=1)
else:
    text += "\n[log]\nROOT_PATH = " + value + "\n"
open(path, "w").write(text)
PY

ui_open
ui_wait "  gitea         active · 1.24.0"
tm send-keys -t ui Enter
ui_wait "hovrel — Gitea upgrade"
ui_wait "(latest stable)"
tm send-keys -t ui Enter
ui_wait "Upgrade Gitea — version: (latest stable)"
tm send-keys -t ui Enter
ui_wait "the live install logs to"
title="$(tm display -p -t ui '#{pane_title}')"
[[ $title != *pwned-by-git* ]] || fail "git's ROOT_PATH set the terminal's title: '$title'"
screen | grep -qF 'the live install logs to /var/log/gitea\x1b]2;pwned-by-git\a' ||
  fail "the guard does not show the path's controls escaped: $(screen | grep -F 'live install')"
ui_quit
