# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $err...
# Gitea's ini reader expands "%(NAME)s" in a value from the key NAME of the
# same section (or the default one), and so does hovrel's reading of
# SECRET_KEY. With app.ini saying "SECRET_KEY = %(KEY_IN_USE)s" and
# "KEY_IN_USE = <key>", `hovrel config set security.KEY_IN_USE <other>`
# changes the key Gitea runs with: it passes the key gate, which refuses
# while every value is under the live key, and Gitea keeps reading its rows.

rotation_host
rotate_reencrypting
key="$new_key"

sed -i -E "s|^SECRET_KEY *= *$key\$|SECRET_KEY = %(KEY_IN_USE)s\nKEY_IN_USE = $key|" /etc/gitea/app.ini
grep -qxF 'SECRET_KEY = %(KEY_IN_USE)s' /etc/gitea/app.ini || die "app.ini was not rewritten: $(grep -A3 '^\[security\]' /etc/gitea/app.ini)"
[[ $(ini_value /etc/gitea/app.ini security KEY_IN_USE) == "$key" ]] || die "KEY_IN_USE is not the key"

other="$(python3 -c 'import secrets; print(secrets.token_hex(32))')"
hovrel config set security.KEY_IN_USE "$other" --yes
log "config set: status $status; $(tail -n 1 "$out") $(cat "$err")"
# Gitea's key now: SECRET_KEY with %(KEY_IN_USE)s expanded.
gitea_key="$(ini_value /etc/gitea/app.ini security KEY_IN_USE)"
if ((status == 0)) && ! "$BIN/hovrel_e2e_secretdb" check "$GITEA_DB" "$gitea_key" >/dev/null 2>&1; then
  fail "config set reported '$(tail -n 1 "$out")' and Gitea now runs with a SECRET_KEY no row opens under"
fi
