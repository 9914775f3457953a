# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $err...
# The key keeper holds a key as long as the longest key file hovrel reads (1
# MiB) and reads it back beside every other kept key. git, which owns
# app.ini, names a key file of exactly 1 MiB; `doctor --fix` keeps that key
# and moves the values to it, as app.ini asks. When app.ini names its old key
# again, the fix moves the values back from the kept 1 MiB key.

rotation_host
rotate_reencrypting
old_key="$new_key"

# git: a key file of exactly 1 MiB, and app.ini naming it instead of SECRET_KEY.
cp /etc/gitea/app.ini "$E/app.ini.before"
head -c 1048576 /dev/zero | tr '\0' K >/var/lib/gitea/data/key || die "writing the key file"
chown git:git /var/lib/gitea/data/key
big_key="$(cat /var/lib/gitea/data/key)"
awk '/^ *SECRET_KEY *=/ { print "SECRET_KEY_URI = file:///var/lib/gitea/data/key"; next } { print }' \
  "$E/app.ini.before" >"$E/app.ini.uri"
chmod 0644 "$E/app.ini.uri" "$E/app.ini.before"
as_account git sh -c "cat '$E/app.ini.uri' >/etc/gitea/app.ini" || die "rewriting app.ini as git"

hovrel doctor --fix --yes
log "doctor --fix over the 1 MiB key: status $status"
log "$(grep -hE "value\(s\)|kept|SECRET_KEY" "$out" "$err")"
big_file="/var/lib/hovrel/keys/$(printf '%s' "$big_key" | sha256sum | cut -d' ' -f1)"
[[ -f $big_file ]] || die "the 1 MiB key was not kept"

# git puts app.ini's old key back.
as_account git sh -c "cat '$E/app.ini.before' >/etc/gitea/app.ini" || die "restoring app.ini as git"

hovrel doctor --fix --yes
log "doctor --fix after app.ini names the old key again: status $status"
log "$(grep -hE "value\(s\)|kept|SECRET_KEY" "$out" "$err")"
# The 1 MiB key is too long for one argument of the checker; the rows were
# moved to it by the first fix, and its file is still in the keeper.
"$BIN/hovrel_e2e_secretdb" check "$GITEA_DB" "$old_key" >/dev/null 2>&1 ||
  fail "doctor --fix ended '$(tail -n 1 "$out") $(cat "$err")': the rows do not open under the SECRET_KEY app.ini names, while the key they are under is kept in $big_file ($(stat -c %s "$big_file") bytes)"
