# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# The key browser in the terminal UI: a secret in app.ini shows as eight
# asterisks in its row and on its page and is refused an edit; a key found
# by the filter is edited, written to app.ini with a restart, and the
# browser comes back on it with the new value. No captured screen holds the
# secret.

need_tools tmux

start_release_host 1.24.0
install_gitea 1.24.0

secret=e2e-br0wse-s3cr3t-9d1f
python3 - "$secret" <<'PY' || die "writing SECRET_KEY into app.ini"
import re, sys
path = "/etc/gitea/app.ini"
text = open(path).read()
if re.search(r"(?m)^\[security\]", text):
    text = re.sub(r"(?m)^SECRET_KEY\s*=.*\n", "", text)
    text = re.sub(r"(?m)^\[security\]\n", "[security]\nSECRET_KEY = " + sys.argv[1] + "\n", text, count=1)
else:
    text += "\n[security]\nSECRET_KEY = " + sys.argv[1] + "\n"
open(path, "w").write(text)
PY

# Every screen the scenario looks at is kept, to be searched for the secret.
snap() { screen >>"$E/captures"; }
ui_step() { ui_wait "$@" && snap; }
# A lone ESC is told from the start of a sequence by the pause after it.
ui_esc() {
  tm send-keys -t ui Escape
  sleep 0.3
}
unfiltered() {
  wait_for 20 eval 'screen | grep -qE "^[0-9]+ items$"' || { screen; fail "the list is not unfiltered"; }
  snap
}

ui_open
tm send-keys -t ui Down Down Enter
ui_step "hovrel — Config"
tm send-keys -t ui Down Enter
ui_step "All config keys (press / to filter, Enter to open)"

# The secret: masked in its row and on its page; no editor opens.
tm send-keys -t ui /
tm send-keys -t ui -l security.SECRET_KEY
ui_step "[security] SECRET_KEY = ********"
tm send-keys -t ui Enter
ui_step "[security] SECRET_KEY = ********"
tm send-keys -t ui Enter
ui_step "hovrel — Config browse: security.SECRET_KEY"
tm send-keys -t ui e
ui_step "Secret key — managed by hovrel secrets; use Secrets → Rotate."
screen | grep -qF "New value:" && fail "an editor opened on a safe key"
# Typing the secret into the filter matches nothing.
ui_esc
ui_step "“security.SECRET_KEY” 2 of"
ui_esc
unfiltered
tm send-keys -t ui /
tm send-keys -t ui -l "${secret:11:11}"
ui_step "Nothing matched."
ui_esc
unfiltered

# server.DOMAIN: found, edited, written, and shown again with its new value.
tm send-keys -t ui /
tm send-keys -t ui -l server.DOMAIN
ui_step "[server] DOMAIN = localhost"
tm send-keys -t ui Enter Enter
ui_step "hovrel — Config browse: server.DOMAIN"
tm send-keys -t ui e
ui_step "New value:"
tm send-keys -t ui C-u
tm send-keys -t ui -l git.example.org
tm send-keys -t ui Enter
ui_step "hovrel — Config set server.DOMAIN DONE" 60
tm send-keys -t ui x
ui_step "hovrel — Config browse: server.DOMAIN"
ui_step "[server] DOMAIN = git.example.org"
ui_quit

grep -qE '^DOMAIN *= *git\.example\.org$' /etc/gitea/app.ini || fail "app.ini does not hold the new DOMAIN"
expect_gitea_serving 1.24.0
[[ -s $E/captures ]] || fail "no screen captured"
! grep -qF "$secret" "$E/captures" || fail "a screen showed the secret"
