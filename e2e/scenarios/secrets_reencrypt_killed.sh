# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $err...
# `secrets rotate SECRET_KEY --reencrypt --yes` killed with SIGKILL between
# app.ini's write and the commit (another process, reading the database in a
# transaction it began while the run waited for Gitea to stop, keeps the
# commit waiting): app.ini names the new key while every row is under the old
# one, and the record in /var/lib/hovrel holds both keys and says the rows
# may be under either. The next changes
# refuse, naming the record; `doctor` reports it as a blocker; `doctor --fix
# --yes` finishes the run: every row under the key app.ini names,
# secrets.ini agreeing, the record and the key's copy gone, Gitea serving.
# No key is ever held nowhere but in a single-slot .bak file.

rotation_host
record=/var/lib/hovrel/reencrypt-in-progress.json

kill_reencryption_in_its_write_phase
grep -q 'rollback' "$out" && fail "the run began its undo before the kill: $(cat "$out")"

# What the kill left: app.ini on the new key, every row on the old one,
# Gitea stopped, and both keys in the record, root's alone.
new_key="$(ini_value /etc/gitea/app.ini security SECRET_KEY)"
[[ -n $new_key && $new_key != "$GITEA_BUILTIN_KEY" ]] || fail "app.ini's SECRET_KEY: '$new_key'"
expect_rows_under "$GITEA_BUILTIN_KEY"
expect_path "$record" 600 root root
grep -qF "\"old_key\": \"$GITEA_BUILTIN_KEY\"" "$record" || fail "the record lacks the old key: $(cat "$record")"
grep -qF "\"new_key\": \"$new_key\"" "$record" || fail "the record lacks the new key: $(cat "$record")"
expect_unit gitea.service ActiveState inactive

refusal="error: core: a SECRET_KEY re-encryption did not finish (its record is $record) — run \`hovrel doctor --fix --yes\` to finish or undo it, then re-run"
before="$E/out/before-refusals"
host_state >"$before"
hovrel secrets rotate INTERNAL_TOKEN --yes --template "$ROTATION_TEMPLATE"
expect_status 1
expect_stderr "$refusal"
hovrel config set server.LANDING_PAGE explore --yes
expect_status 1
expect_stderr "$refusal"
hovrel doctor
expect_status 1
grep -qxF "    warning: FAIL: no unfinished SECRET_KEY re-encryption: a SECRET_KEY re-encryption stopped at stage \"re-encrypt\" with the rows under either key, and $record holds both keys — app.ini may name a key the rows are not under. Fix: \`hovrel doctor --fix --yes\` finishes or undoes it" "$out" ||
  fail "no FAIL line for the record: $(cat "$out")"
expect_host_unchanged "$before"

hovrel doctor --fix --yes
expect_status 0
grep -qxF '==> fix: finish the SECRET_KEY re-encryption' "$out" || fail "no fix stage: $(cat "$out")"
grep -qxF '    FIX-OK: SECRET_KEY re-encryption finished: every encrypted row is under the new SECRET_KEY app.ini names (5 value(s) moved)' "$out" ||
  fail "no FIX-OK line: $(cat "$out")"
[[ $(ini_value /etc/gitea/app.ini security SECRET_KEY) == "$new_key" ]] || fail "app.ini's SECRET_KEY changed"
[[ $(ini_value /etc/gitea/secrets.ini secrets SECRET_KEY) == "$new_key" ]] || fail "secrets.ini's SECRET_KEY is not app.ini's"
expect_rows_under "$new_key"
expect_absent "$record"
compgen -G '/var/lib/hovrel/reencrypt-new-secret-key-*' >/dev/null && fail "the key's copy stayed"
expect_unit gitea.service ActiveState active
expect_gitea_serving 1.24.0

# Nothing is left to refuse on: the routine rotation goes through and
# leaves the rows alone.
hovrel secrets rotate INTERNAL_TOKEN --yes --template "$ROTATION_TEMPLATE"
expect_status 0
expect_rows_under "$new_key"
