# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# The terminal UI's template apply shows its preview (a dry run, no lock),
# and the operator commits what it showed with "y". In between, another
# admin's `hovrel config set` changes app.ini from the command line. The
# commit must not throw that change away unseen: it refuses, naming
# app.ini as changed since the preview, and the change stays.

need_tools tmux

start_release_host 1.24.0
install_gitea 1.24.0
sed 's/^\(DOMAIN *= *\).*/\1tmpl.example.org/' /etc/gitea/app.ini >"$E/app.ini.tmpl"
grep -q '^DOMAIN *= *tmpl.example.org' "$E/app.ini.tmpl" || die "the template changes nothing"

ui_open
tm send-keys -t ui Down Down Enter
ui_wait "hovrel — Config"
tm send-keys -t ui Enter
ui_wait "Enter to preview; Esc to back out."
tm send-keys -t ui -l "$E/app.ini.tmpl"
tm send-keys -t ui Enter
ui_wait "hovrel — Config apply (preview) DONE" 60
ui_wait "Press y to commit for real · n / esc to cancel."
screen | grep -qF "dry-run: 1 change(s) — no files written" || fail "the preview's summary is missing"

# Another admin, on the command line, while the preview is on screen.
hovrel config set server.LANDING_PAGE explore --yes
expect_status 0
grep -q '^LANDING_PAGE *= *explore' /etc/gitea/app.ini || die "config set did not write app.ini"

tm send-keys -t ui y
wait_for 60 eval 'screen | grep -qE "hovrel — Config apply (DONE|FAILED)"' || fail "the commit never ended: $(screen)"
screen >"$E/out/commit-screen"
grep -qF "hovrel — Config apply FAILED" "$E/out/commit-screen" ||
  fail "the commit of a stale preview did not fail: $(grep -F 'change' "$E/out/commit-screen")"
grep -qF "changed since the preview" "$E/out/commit-screen" ||
  fail "the failure does not say app.ini changed since the preview: $(cat "$E/out/commit-screen")"
grep -q '^LANDING_PAGE *= *explore' /etc/gitea/app.ini ||
  fail "the commit of a 1-change preview reverted the command line's LANDING_PAGE unseen"
tm send-keys -t ui x
ui_wait "hovrel — Main menu"
ui_quit
