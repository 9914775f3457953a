# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# Bare `hovrel`: help into a pipe; on a terminal (tmux) the main menu with
# the dashboard of an empty host, then of an installed Gitea and its secrets; help, a
# sub-menu, esc back to the menu, and q giving the shell screen back as it was.

need_tools tmux

hovrel
expect_status 0
grep -qF 'Run "hovrel" with no arguments on a terminal to open the interactive TUI,' "$out" \
  || fail "bare hovrel into a pipe: no help"

# Unlike lib.sh's, these also keep the shell screen and the terminal modes
# from before the UI and check they come back as they were.
ui_open() {
  tm -f /dev/null new-session -d -x 100 -y 30 -s ui \
    "env -i PATH=$SYSTEM_PATH HOME=/root LANG=C.UTF-8 TERM=xterm-256color TMPDIR=$E/tmp bash --norc --noprofile"
  tm set-option -t ui status off >/dev/null
  tm send-keys -t ui "PS1='$ '; echo before-ui" Enter
  ui_wait "before-ui"
  sleep 0.2
  modes_before=$(stty -g <"$(tm display -p -t ui '#{pane_tty}')")
  shell_before=$(screen | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}')
  tm send-keys -t ui "$BIN/hovrel; echo EXIT=\$?" Enter
  ui_wait "hovrel — Main menu"
}
ui_quit() {
  tm send-keys -t ui q
  ui_wait "EXIT=0"
  [[ $(stty -g <"$(tm display -p -t ui '#{pane_tty}')") == "$modes_before" ]] || fail "terminal modes changed"
  [[ $(tm display -p -t ui '#{alternate_on}') == 0 ]] || fail "still on the alternate screen"
  [[ $(tm display -p -t ui '#{cursor_flag}') == 1 ]] || fail "cursor hidden"
  # The shell's screen is as it was, the command line aside.
  local prefix
  prefix=$(printf '%s\n' "$shell_before" | sed '$d')
  [[ $(screen) == "$prefix"* ]] || fail "shell screen changed"
  tm kill-server
}

# Empty host.
ui_open
ui_wait "  gitea         not installed"
ui_wait "  app.ini        /etc/gitea/app.ini (not present)"
ui_wait "  secrets        not generated"
for heading in SERVICES CONFIG ACTIONS; do screen | grep -qx "$heading" || fail "no $heading heading"; done
[[ $(screen | grep -cE '^(> |  )(Gitea|Runner|Config|Secrets|Doctor|Self-update) — ') == 6 ]] \
  || fail "not six menu rows"
tm send-keys -t ui '?'
ui_wait "─── Help ───"
tm send-keys -t ui '?'
for _ in 1 2 3; do tm send-keys -t ui Down; done
tm send-keys -t ui Enter
ui_wait "hovrel — Secrets"
ui_wait "Pick a secrets action:"
tm send-keys -t ui Escape
ui_wait "hovrel — Main menu"
ui_wait "> Gitea — install / upgrade"
ui_quit

# After an install.
start_release_host 1.24.0
install_gitea 1.24.0
ui_open
ui_wait "  gitea         active · 1.24.0"
ui_wait "  app.ini        /etc/gitea/app.ini (present)"
ui_quit
# A quit while Gitea's executable still answers "--version" for the
# dashboard ends that probe with the UI.
touch "$E/control/gitea-version-hangs"
ui_open
ui_wait "checking…"
ui_quit
for p in /proc/[0-9]*; do
  cmd=$(tr '\0' ' ' <"$p/cmdline" 2>/dev/null)
  [[ $cmd != *" --version "* ]] || fail "a probe outlived the UI: $cmd"
done
rm -f "$E/control/gitea-version-hangs"
# Three good values and an empty one: the dashboard counts what is managed.
printf '[secrets]\nSECRET_KEY = %s\nINTERNAL_TOKEN = %s\nJWT_SECRET = %s\nLFS_JWT_SECRET =\n' \
  "$(head -c 32 /dev/urandom | base64 | tr -d '/+=')" "$(head -c 64 /dev/urandom | base64 | tr -d '/+=\n')" \
  "$(head -c 32 /dev/urandom | base64 | tr -d '/+=')" >/etc/gitea/secrets.ini
ui_open
ui_wait "  secrets        3/4 managed"
# "r" inspects again: the fourth value written meanwhile shows up. (The
# " checking…" in between lasts as long as the slowest inspection, too short
# to catch reliably here; the headless tests hold it.)
sed -i "s/^LFS_JWT_SECRET =\$/LFS_JWT_SECRET = $(head -c 32 /dev/urandom | base64 | tr -d '\/+=')/" /etc/gitea/secrets.ini
tm send-keys -t ui r
ui_wait "  secrets        4/4 managed"
ui_wait "  gitea         active · 1.24.0"
ui_quit
