# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $err...
# Gitea's reader ends an unquoted app.ini value at an inline ";" or "#", and
# so does hovrel's reading of [security] SECRET_KEY. An operator annotates
# the key ("SECRET_KEY = <key> ; rotated by hovrel"): Gitea still runs with
# <key> and reads every row, `doctor` finds every value under the key app.ini
# names, and `doctor --fix --yes` moves nothing to the annotated text.

rotation_host
rotate_reencrypting
key="$new_key"

sed -i -E "s|^(SECRET_KEY *= *)$key\$|\\1$key ; rotated by hovrel|" /etc/gitea/app.ini
grep -qxE "SECRET_KEY *= *$key ; rotated by hovrel" /etc/gitea/app.ini || die "app.ini was not annotated: $(grep SECRET_KEY /etc/gitea/app.ini)"

# Gitea's key: the value up to the inline comment, trimmed.
gitea_key="$(sed -n -E 's/^SECRET_KEY *= *([^;#]*[^;# ]) *[;#].*$/\1/p' /etc/gitea/app.ini)"
[[ $gitea_key == "$key" ]] || die "Gitea's key as read here: '$gitea_key'"
expect_rows_under "$gitea_key"

hovrel doctor
log "doctor: status $status"
log "$(grep -i 'encrypted value' "$out")"

hovrel doctor --fix --yes
log "doctor --fix: status $status; $(tail -n 2 "$out") $(cat "$err")"
"$BIN/hovrel_e2e_secretdb" check "$GITEA_DB" "$gitea_key" >"$E/out/check" 2>&1 ||
  fail "doctor --fix ended '$(tail -n 1 "$out")' (status $status), and the rows no longer open under the SECRET_KEY Gitea runs with: $(head -n 2 "$E/out/check")"
grep -qsxF -- "$gitea_key" /var/lib/hovrel/keys/* ||
  log "note: the keeper no longer holds the key Gitea runs with"
