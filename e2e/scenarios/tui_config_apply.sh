# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# Template apply in the terminal UI: a relative path is refused on the form;
# an absolute one runs the dry run first. "n" and "y" typed together on its
# preview go back to the menu and commit nothing, and q then leaves at once;
# "y" alone on the preview applies the template for real, with a restart
# after which Gitea answers.

need_tools tmux

start_release_host 1.24.0
install_gitea 1.24.0
sed 's/^\(DOMAIN *= *\).*/\1tmpl.example.org/' /etc/gitea/app.ini >"$E/app.ini.tmpl"
grep -q '^DOMAIN *= *tmpl.example.org' "$E/app.ini.tmpl" || die "the template changes nothing"

# From the main menu to the finished preview of the template.
to_preview() {
  tm send-keys -t ui Down Down Enter
  ui_wait "hovrel — Config"
  tm send-keys -t ui Enter
  ui_wait "hovrel — Config apply"
  ui_wait "Enter to preview; Esc to back out."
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
}

# In milliseconds, from bash's own clock.
now_ms() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }

ini_before=$(sha256sum /etc/gitea/app.ini)
ui_open
to_preview
# One write, so that both keys reach the UI in the same read.
tm send-keys -t ui -l ny
ui_wait "hovrel — Main menu"
screen | grep -qF "hovrel — Config apply" && fail "the y reached the preview the n had left"
quit_at=$(now_ms)
tm send-keys -t ui q
ui_wait "EXIT=0" 10
((quit_ms = $(now_ms) - quit_at))
((quit_ms <= 2000)) || fail "q took ${quit_ms} ms to leave"
screen | grep -qF "cancelling" && fail "an operation was still running at the quit"
[[ $(sha256sum /etc/gitea/app.ini) == "$ini_before" ]] || fail "app.ini changed without a y of its own"

# Again in the same shell: a tmux server started right after another was
# killed may meet the old one still going away.
tm send-keys -t ui "clear; $BIN/hovrel; echo EXIT=\$?" Enter
ui_wait "hovrel — Main menu"
to_preview
tm send-keys -t ui y
ui_wait "hovrel — Config apply DONE" 60
screen | grep -qF "applied 1 change(s) to /etc/gitea/app.ini" || fail "the apply's summary is missing"
tm send-keys -t ui x
ui_wait "hovrel — Main menu"
ui_quit

grep -q '^DOMAIN *= *tmpl.example.org' /etc/gitea/app.ini || fail "app.ini was not written"
expect_gitea_serving 1.24.0
