# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $err...
# `secrets rotate SECRET_KEY --reencrypt --yes` while the restarted Gitea
# never becomes healthy, and Gitea's data directory, a small volume of its
# own, fills up once the rows are committed under the new key. The rollback
# can neither put the database copy back nor move the rows back through
# SQLite, so Gitea keeps the new key: app.ini and secrets.ini as the run
# wrote them, a root-only copy of the key under /var/lib/hovrel, and every
# row readable under the key app.ini holds.

rotation_host

data="${GITEA_DB%/*}"
cp -a "$data" "$E/data-before" || die "saving $data"
mount -t tmpfs -o size=1m tmpfs "$data" || die "mounting a 1 MiB volume at $data"
cp -a "$E/data-before/." "$data/" || die "copying the database onto the volume"
chown --reference="$E/data-before" "$data" || die "owning $data"
chmod --reference="$E/data-before" "$data" || die "setting the mode of $data"
expect_rows_under "$GITEA_BUILTIN_KEY"

touch "$E/control/gitea-unhealthy"
hovrel_bg secrets rotate SECRET_KEY --reencrypt --yes --template "$ROTATION_TEMPLATE"
# The health check waits a minute for the unhealthy Gitea: time enough to
# fill the volume once the rows are under the new key.
wait_for 60 grep -qxF '    re-encrypted 5 of 5 row(s)' "$out" || fail "no re-encryption: $(cat "$out")"
dd if=/dev/zero of="$data/filler" bs=64k 2>/dev/null
[[ $(stat -f -c %a "$data") -eq 0 ]] || fail "the volume is not full: $(df "$data")"
wait_hovrel "$pid" 180
rm -f "$E/control/gitea-unhealthy"
expect_status 1

new_key="$(ini_value /etc/gitea/app.ini security SECRET_KEY)"
[[ -n $new_key && $new_key != "$GITEA_BUILTIN_KEY" ]] || fail "app.ini's SECRET_KEY: '$new_key'"
[[ $(ini_value /etc/gitea/secrets.ini secrets SECRET_KEY) == "$new_key" ]] ||
  fail "secrets.ini's SECRET_KEY is not app.ini's"
copies=(/var/lib/hovrel/reencrypt-new-secret-key-*)
[[ ${#copies[@]} -eq 1 && -f ${copies[0]} ]] || fail "key copies: ${copies[*]}"
copy="${copies[0]}"
expect_path "$copy" 600 root root
[[ $(cat "$copy") == "$new_key" ]] || fail "the copy does not hold app.ini's key"

# The final error is about the key Gitea keeps; the health check's failure
# that started the undo is the last warning.
expect_stderr "error: core: reencrypt: the database could not be returned to the old SECRET_KEY (secretdb: *); Gitea keeps the new key, which the data is now under — a copy is at $copy"
# Every undo step announced before it runs, in its order; the files stay as the run wrote them.
warnings="$(sed -n 's/^    warning: //p' "$out")"
want="reencrypt rollback: stopping gitea.service before returning the database to the old key
reencrypt rollback: restoring database file from backup
reencrypt rollback: restoring database file failed: restoring $GITEA_DB: copy $data/* to $data/.gitea.db.reencrypt-restore-*: needs * of disk space, * free
reencrypt rollback: reversing database re-encryption (new key -> old key)
reencrypt rollback: reversing re-encryption failed: secretdb: *full
core: reencrypt: ping after start: *"
# shellcheck disable=SC2053 # the right side is a pattern
[[ $warnings == $want ]] || fail "rollback warnings:"$'\n'"$warnings"

rm -f "$data/filler"
expect_rows_under "$new_key"
expect_unit gitea.service ActiveState active
wait_for 20 eval "http_get 3000 /api/healthz 2>/dev/null | grep -q ' 200 '" || fail "Gitea does not answer after the rollback"
expect_gitea_serving 1.24.0
