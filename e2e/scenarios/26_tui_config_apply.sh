# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# Template apply in the terminal UI: a relative path is refused on the form;
# an absolute one runs the dry run first, and "y" on its preview applies the
# template for real, with a restart after which Gitea answers.

need_tools tmux

start_release_host 1.24.0
install_gitea 1.24.0
sed 's/^\(DOMAIN *= *\).*/\1tmpl.example.org/' /etc/gitea/app.ini >"$E/app.ini.tmpl"
grep -q '^DOMAIN *= *tmpl.example.org' "$E/app.ini.tmpl" || die "the template changes nothing"

ui_open
tm send-keys -t ui Down Down Enter
ui_wait "hovrel — Config"
tm send-keys -t ui Enter
ui_wait "hovrel — Config apply"
ui_wait "Two-step flow:"
tm send-keys -t ui -l "run/app.ini.tmpl"
tm send-keys -t ui Enter
ui_wait "ERROR: template path must be absolute"
tm send-keys -t ui C-u
tm send-keys -t ui -l " $E/app.ini.tmpl "
tm send-keys -t ui Enter
ui_wait "hovrel — Config apply (preview) DONE" 60
ui_wait "Press y to commit for real · n / esc to cancel."
screen | grep -qF "dry-run: 1 change(s) — no files written" || fail "the preview's summary is missing"
grep -q '^DOMAIN *= *localhost' /etc/gitea/app.ini || fail "the preview wrote app.ini"
tm send-keys -t ui y
ui_wait "hovrel — Config apply DONE" 60
screen | grep -qF "applied 1 change(s) to /etc/gitea/app.ini" || fail "the apply's summary is missing"
tm send-keys -t ui x
ui_wait "hovrel — Main menu"
ui_quit

grep -q '^DOMAIN *= *tmpl.example.org' /etc/gitea/app.ini || fail "app.ini was not written"
expect_gitea_serving 1.24.0
