# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $err...
# `secrets rotate SECRET_KEY --reencrypt --yes` killed with SIGKILL between
# app.ini's write and the commit, and its record then cut short (a crash
# while it was written): app.ini names the new key, every row is under the
# old one, and nothing says any more which keys the run was between. The
# next changes refuse, naming the record; `doctor` names the record and the
# rows that do not open under the key app.ini names; `doctor --fix --yes`
# works from the key keeper: every row under the key app.ini names,
# secrets.ini agreeing, the record set aside, Gitea serving. Then app.ini is
# edited by hand to name a third key: `doctor` names the rows under the key
# secrets.ini still holds, and `doctor --fix --yes` moves them to the third.

rotation_host
record=/var/lib/hovrel/reencrypt-in-progress.json

# fix_settles STAGE VERDICT: `doctor --fix --yes` runs the fix STAGE, whose
# FIX-OK line begins with VERDICT, and ends with app.ini and secrets.ini
# naming one key, every row under it, Gitea serving.
fix_settles() {
  hovrel doctor --fix --yes
  expect_status 0
  grep -qxF "==> fix: $1" "$out" || fail "no fix stage: $(cat "$out")"
  grep -qF "    FIX-OK: $2" "$out" || fail "no FIX-OK line: $(cat "$out")"
  expect_secrets_agree
  expect_unit gitea.service ActiveState active
  expect_gitea_serving 1.24.0
}

kill_reencryption_in_its_write_phase

new_key="$(ini_value /etc/gitea/app.ini security SECRET_KEY)"
[[ -n $new_key && $new_key != "$GITEA_BUILTIN_KEY" ]] || fail "app.ini's SECRET_KEY: '$new_key'"
expect_rows_under "$GITEA_BUILTIN_KEY"
# Cut short in place: the same file, root's alone, with half its bytes.
size=$(stat -c %s "$record")
truncate -s $((size / 2)) "$record"
expect_path "$record" 600 root root

refusal="error: core: a SECRET_KEY re-encryption did not finish (its record is $record) — run \`hovrel doctor --fix --yes\` to finish or undo it, then re-run"
hovrel secrets rotate INTERNAL_TOKEN --yes --template "$ROTATION_TEMPLATE"
expect_status 1
expect_stderr "$refusal"
hovrel doctor
expect_status 1
grep -qxF "    warning: FAIL: no unfinished SECRET_KEY re-encryption: state: reading $record: not a JSON object — a SECRET_KEY re-encryption did not finish. Fix: \`hovrel doctor --fix --yes\` finishes or undoes it" "$out" ||
  fail "no FAIL line for the record: $(cat "$out")"
grep -qF "    warning: FAIL: every encrypted value opens under the SECRET_KEY app.ini names: 5 of the 5 encrypted value(s) in Gitea's database do not (" "$out" ||
  fail "no FAIL line for the rows: $(cat "$out")"

fix_settles 'finish the SECRET_KEY re-encryption' "every encrypted value is under the SECRET_KEY app.ini names (5 value(s) moved from 1 other key(s)); the record $record, which cannot be read, is set aside as $record.unreadable-"
[[ $(ini_value /etc/gitea/app.ini security SECRET_KEY) == "$new_key" ]] || fail "app.ini's SECRET_KEY changed"
expect_absent "$record"
compgen -G "$record.unreadable-*" >/dev/null || fail "the record was not set aside"
compgen -G '/var/lib/hovrel/reencrypt-new-secret-key-*' >/dev/null && fail "the key's copy stayed"

# A third key, by hand: the rows stay under the one secrets.ini holds.
third="a-third-secret-key-set-by-hand"
sed -i "s/^SECRET_KEY *=.*/SECRET_KEY = $third/" /etc/gitea/app.ini
[[ $(ini_value /etc/gitea/app.ini security SECRET_KEY) == "$third" ]] || fail "app.ini was not edited"
hovrel doctor
expect_status 1
grep -qxF "    warning: FAIL: every encrypted value opens under the SECRET_KEY app.ini names: 5 of the 5 encrypted value(s) in Gitea's database do not (1 Actions secrets, 1 2FA seeds, 1 webhook auth headers, 1 LDAP bind passwords, 1 migration task credentials under the key held in /etc/gitea/secrets.ini) — Fix: \`hovrel doctor --fix --yes\` moves the 5 value(s) under a key this host holds to the key app.ini names" "$out" ||
  fail "no FAIL line for the rows: $(cat "$out")"
fix_settles 'move encrypted values to the SECRET_KEY app.ini names' 'every encrypted value is under the SECRET_KEY app.ini names (5 value(s) moved from 1 other key(s))'
expect_rows_under "$third"
