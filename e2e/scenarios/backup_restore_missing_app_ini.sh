# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $err...
# A restore run while app.ini is missing puts back the backup's app.ini, and
# with it the key that app.ini names. A backup from before the first
# rotation names none, so Gitea would fall back to its built-in key while
# every row is under the rotation's key, which only secrets.ini and the key
# keeper hold: the restore is refused with nothing changed. A backup taken
# after the rotation restores, and every row opens under the key in force.

rotated_host
hovrel backup
expect_status 0
after_rotation="$(sed -n 's/^backup \(.*\) created .*/\1/p' "$out")"

rm /etc/gitea/app.ini
host_state >"$E/before"
db_before="$(db_state)"
hovrel restore "$before_rotation" --yes
expect_status 1
expect_stdout <<'OUT'
==> load backup
OUT
expect_stderr "error: core: there is no app.ini, and backup $before_rotation puts one back that names no SECRET_KEY (Gitea then runs with its built-in one), and 5 value(s) in Gitea's database are under another SECRET_KEY than the one Gitea would run with (1 Actions secrets, 1 2FA seeds, 1 webhook auth headers, 1 LDAP bind passwords, 1 migration task credentials under the key held in /etc/gitea/secrets.ini) — nothing was changed; put back an app.ini that names the SECRET_KEY they are under, or restore a backup taken under that key, then re-run"
expect_host_unchanged "$E/before"
[[ $(db_state) == "$db_before" ]] || fail "the database changed"
expect_rows_under "$new_key"
expect_unit gitea.service ActiveState active

hovrel restore "$after_rotation" --yes
expect_status 0
expect_no_stderr
[[ $(tail -n 1 "$out") == "restored from backup $after_rotation" ]] || fail "last line: $(tail -n 1 "$out")"
grep -qxF "    there is no app.ini, and backup $after_rotation puts one back; no value in the database it names is under another SECRET_KEY" "$out" ||
  fail "no word of the key gate: $(cat "$out")"
[[ $(ini_value /etc/gitea/app.ini security SECRET_KEY) == "$new_key" ]] || fail "app.ini's SECRET_KEY is not the rotation's"
expect_secrets_agree
expect_gitea_serving 1.24.0
# The safety copy went; the rows' key is in the keeper.
[[ $(ls /var/lib/hovrel/backups | sort) == "$(printf '%s\n' "$before_rotation" "$after_rotation" | sort)" ]] ||
  fail "backups directory: $(ls /var/lib/hovrel/backups)"
expect_path "/var/lib/hovrel/keys/$(printf '%s' "$new_key" | sha256sum | cut -d' ' -f1)" 600 root root
