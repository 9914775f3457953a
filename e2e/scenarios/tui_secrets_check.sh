# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# Secrets in the terminal UI: generate writes the secrets file, check then
# ends with its own confirmation on the progress screen; no screen shows a
# secret's value.

need_tools tmux

start_release_host 1.24.0
install_gitea 1.24.0

snap() { screen >>"$E/captures"; }

ui_open
tm send-keys -t ui Down Down Down Enter
ui_wait "hovrel — Secrets"
ui_wait "Pick a secrets action:"
tm send-keys -t ui Enter
ui_wait "hovrel — Secrets generate"
tm send-keys -t ui Enter
ui_wait "hovrel — Secrets generate DONE" 30
ui_wait "4 secrets written to /etc/gitea/secrets.ini"
snap
tm send-keys -t ui x
ui_wait "hovrel — Main menu"
tm send-keys -t ui Down Down Down Enter
ui_wait "Pick a secrets action:"
tm send-keys -t ui Down Enter
ui_wait "hovrel — Secrets check"
ui_wait "Press Enter to run; Esc to back out."
tm send-keys -t ui Enter
ui_wait "hovrel — Secrets check DONE" 30
ui_wait "all 4 secrets present and non-stub in /etc/gitea/secrets.ini"
ui_wait "secrets OK"
snap
ui_quit

[[ -f /etc/gitea/secrets.ini ]] || fail "no secrets file"
while IFS= read -r line; do
  value=${line#*=}
  value=${value# }
  [[ $line == *=* && -n $value ]] || continue
  ! grep -qF -- "$value" "$E/captures" || fail "a screen showed a secret's value"
done </etc/gitea/secrets.ini
