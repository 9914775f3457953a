# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $err...
# `secrets rotate SECRET_KEY --reencrypt --yes` on a Gitea with five
# encrypted rows under its built-in key: Gitea is stopped, the database copied
# (root-only), the new key written to secrets.ini and app.ini, every row moved
# to it, and Gitea serves again. With the two keys now agreeing, a JWT_SECRET
# rotation goes through and leaves the rows alone.

rotation_host

hovrel secrets rotate SECRET_KEY --reencrypt --yes --template "$ROTATION_TEMPLATE"
expect_status 0
expect_no_stderr
stages="$(grep '^==> ' "$out" | tr '\n' '|')"
[[ $stages == '==> preflight|==> generate|==> version gate|==> classify|==> stop gitea|==> classify again|==> backup db|==> write secrets|==> render template|==> apply|==> re-encrypt|==> start + health check|' ]] ||
  fail "stages: $stages"
[[ $(tail -n 1 "$out") == "SECRET_KEY rotated and 5 row(s) re-encrypted (database backup kept at /var/lib/gitea/data/gitea.db.reencrypt-bak)" ]] ||
  fail "last line: $(tail -n 1 "$out")"
expect_path /var/lib/gitea/data/gitea.db.reencrypt-bak 600 root root
"$BIN/hovrel_e2e_secretdb" check /var/lib/gitea/data/gitea.db.reencrypt-bak "$GITEA_BUILTIN_KEY" >/dev/null ||
  fail "the copy does not hold the rows as they were"

new_key="$(ini_value /etc/gitea/secrets.ini secrets SECRET_KEY)"
[[ -n $new_key && $new_key != "$GITEA_BUILTIN_KEY" ]] || fail "secrets.ini's SECRET_KEY: '$new_key'"
[[ $(ini_value /etc/gitea/app.ini security SECRET_KEY) == "$new_key" ]] ||
  fail "app.ini's SECRET_KEY is not secrets.ini's"
expect_rows_under "$new_key"
"$BIN/hovrel_e2e_secretdb" check "$GITEA_DB" "$GITEA_BUILTIN_KEY" >/dev/null && fail "rows still open under the old key"
expect_path "$GITEA_DB" 640 git git
expect_unit gitea.service ActiveState active
expect_gitea_serving 1.24.0
hovrel secrets check
expect_status 0

# The keys agree now: rotating JWT_SECRET changes that one value only.
before_secrets="$(grep -v '^JWT_SECRET' /etc/gitea/secrets.ini)"
old_jwt="$(ini_value /etc/gitea/secrets.ini secrets JWT_SECRET)"
db_before="$(db_state)"
hovrel secrets rotate JWT_SECRET --template "$ROTATION_TEMPLATE" --yes
expect_status 0
expect_no_stderr
[[ $(grep -v '^JWT_SECRET' /etc/gitea/secrets.ini) == "$before_secrets" ]] || fail "other secrets changed"
jwt="$(ini_value /etc/gitea/secrets.ini secrets JWT_SECRET)"
[[ -n $jwt && $jwt != "$old_jwt" ]] || fail "JWT_SECRET not rotated"
[[ $(ini_value /etc/gitea/app.ini oauth2 JWT_SECRET) == "$jwt" ]] || fail "app.ini's JWT_SECRET is not secrets.ini's"
[[ $(ini_value /etc/gitea/app.ini security SECRET_KEY) == "$new_key" ]] || fail "app.ini's SECRET_KEY changed"
[[ $(db_state) == "$db_before" ]] || fail "the database changed"
expect_rows_under "$new_key"
expect_gitea_serving 1.24.0
