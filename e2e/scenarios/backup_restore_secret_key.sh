# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $err...
# A backup taken before a re-encrypting SECRET_KEY rotation holds the key
# from before it. Restored over the rows now under the new key, it would
# leave them under a key stored nowhere: the restore is refused before it
# changes anything, naming the count. A backup taken after the rotation
# restores as usual.

rotated_host

host_state >"$E/before"
db_before="$(db_state)"
hovrel restore "$before_rotation" --yes
expect_status 1
expect_stdout <<'OUT'
==> load backup
OUT
expect_stderr "error: core: backup $before_rotation holds another SECRET_KEY, and 5 value(s) in Gitea's database are under another SECRET_KEY than the one Gitea would run with (1 Actions secrets, 1 2FA seeds, 1 webhook auth headers, 1 LDAP bind passwords, 1 migration task credentials under the key Gitea runs with now, in /etc/gitea/app.ini) — nothing was changed; \`hovrel secrets rotate SECRET_KEY --reencrypt\` moves values to a new key"
expect_host_unchanged "$E/before"
[[ $(db_state) == "$db_before" ]] || fail "the database changed"
[[ $(ls /var/lib/hovrel/backups) == "$before_rotation" ]] || fail "backups directory: $(ls /var/lib/hovrel/backups)"
expect_rows_under "$new_key"
expect_unit gitea.service ActiveState active
expect_gitea_serving 1.24.0

# Taken under the new key, a backup puts it back unchanged.
hovrel backup
expect_status 0
after_rotation="$(sed -n 's/^backup \(.*\) created .*/\1/p' "$out")"
printf '; edited\n' >>/etc/gitea/app.ini
hovrel restore "$after_rotation" --yes
expect_status 0
expect_no_stderr
[[ $(tail -n 1 "$out") == "restored from backup $after_rotation" ]] || fail "last line: $(tail -n 1 "$out")"
grep -q '^; edited$' /etc/gitea/app.ini && fail "app.ini was not restored"
[[ $(ini_value /etc/gitea/app.ini security SECRET_KEY) == "$new_key" ]] || fail "app.ini's SECRET_KEY changed"
expect_rows_under "$new_key"
expect_gitea_serving 1.24.0
