# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $err...
# `secrets rotate SECRET_KEY --reencrypt --yes` while the restarted Gitea
# never becomes healthy: the rollback puts the database file, secrets.ini and
# app.ini back byte for byte, warning step by step, and Gitea runs again.

rotation_host

sums() { sha256sum /etc/gitea/app.ini /etc/gitea/secrets.ini "$GITEA_DB"; }
before_sums="$(sums)"
before_modes="$(stat -c '%n %a %U %G' /etc/gitea/app.ini /etc/gitea/secrets.ini "$GITEA_DB")"

touch "$E/control/gitea-unhealthy"
hovrel secrets rotate SECRET_KEY --reencrypt --yes --template "$ROTATION_TEMPLATE"
rm -f "$E/control/gitea-unhealthy"
expect_status 1
expect_stderr "error: core: reencrypt: ping after start: core: ping timed out after 1m0s: healthz answered 503 Service Unavailable"
grep -qxF '==> start + health check' "$out" || fail "no health check stage: $(cat "$out")"
# The undo steps, each announced before it runs, in their order.
warnings="$(sed -n 's/^    warning: //p' "$out")"
[[ $warnings == "reencrypt rollback: stopping gitea.service before returning the database to the old key
reencrypt rollback: restoring database file from backup
reencrypt rollback: restoring /etc/gitea/secrets.ini.bak -> /etc/gitea/secrets.ini
rollback: restoring /etc/gitea/app.ini.bak → /etc/gitea/app.ini" ]] || fail "rollback warnings:"$'\n'"$warnings"
[[ $(sums) == "$before_sums" ]] || fail "files differ after the rollback:"$'\n'"$(diff <(echo "$before_sums") <(sums))"
[[ $(stat -c '%n %a %U %G' /etc/gitea/app.ini /etc/gitea/secrets.ini "$GITEA_DB") == "$before_modes" ]] ||
  fail "modes or owners changed: $(stat -c '%n %a %U %G' /etc/gitea/app.ini /etc/gitea/secrets.ini "$GITEA_DB")"
expect_rows_under "$GITEA_BUILTIN_KEY"
expect_unit gitea.service ActiveState active
wait_for 20 eval "http_get 3000 /api/healthz 2>/dev/null | grep -q ' 200 '" || fail "Gitea does not answer after the rollback"
expect_gitea_serving 1.24.0
