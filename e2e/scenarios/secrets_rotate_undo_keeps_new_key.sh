# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# `secrets rotate SECRET_KEY`, with --reencrypt and without, on an instance
# with no encrypted rows under the key Gitea runs with: there is nothing to
# move, and the rotation switches app.ini, secrets.ini and Gitea to the new
# key. Gitea runs on the new key and stores rows under it (a user enables
# 2FA, a repository gets an Actions secret), but its health check never
# answers, so the rotation undoes itself. The rows it stored are under the
# new key: the undo keeps that key in force, Gitea running on it, and the
# rows readable under the key app.ini names; the old key stays kept.

need_tools sqlite3

rotation_host

# held_rotation ARGS...: the rotation, held in its health check while the
# Gitea it started on the new key stores rows under it.
held_rotation() {
  local old
  old="$(ini_value /etc/gitea/app.ini security SECRET_KEY)"
  [[ -n $old ]] || old=$GITEA_BUILTIN_KEY
  # Nothing under the key Gitea runs with: nothing to move.
  sqlite3 "$GITEA_DB" 'DELETE FROM secret; DELETE FROM two_factor; DELETE FROM webhook; DELETE FROM login_source; DELETE FROM task;' ||
    die "emptying $GITEA_DB"
  touch "$E/control/gitea-health-gate"
  hovrel_bg secrets rotate SECRET_KEY "$@" --yes --template "$ROTATION_TEMPLATE"
  local rotation_pid=$pid rotation_out=$out rotation_err=$err
  # (A Gitea an earlier run left is held too: the stage tells them apart.)
  wait_for 40 eval 'grep -qxF "==> start + health check" "$out" && http_get 3000 /api/healthz 2>/dev/null | grep -qF "held until"' ||
    die "the rotation never reached its health check: $(cat "$out" "$err")"
  local new_key
  new_key="$(ini_value /etc/gitea/app.ini security SECRET_KEY)"
  [[ -n $new_key && $new_key != "$old" ]] || die "app.ini's SECRET_KEY while held: '$new_key'"

  # The Gitea running on the new key stores its rows under it.
  "$BIN/hovrel_e2e_secretdb" seed "$GITEA_DB" "$new_key" || die "seeding rows under the new key"
  expect_rows_under "$new_key"

  wait_hovrel "$rotation_pid" 120
  rm -f "$E/control/gitea-health-gate"
  out=$rotation_out err=$rotation_err
  expect_status 1
  expect_stderr "error: core: reencrypt: the database could not be returned to the old SECRET_KEY (Gitea stored 5 encrypted value(s) under the new key after the commit); Gitea keeps the new key, which the data is now under — a copy is at /var/lib/hovrel/reencrypt-new-secret-key-*"

  # Gitea runs on the key the rows are under, and every key is in a file.
  [[ $(ini_value /etc/gitea/app.ini security SECRET_KEY) == "$new_key" ]] || fail "$*: app.ini left the new key"
  expect_secrets_agree
  grep -rqsxF -- "$old" /var/lib/hovrel/keys || fail "$*: the old SECRET_KEY is not kept"
  expect_unit gitea.service ActiveState active
}

held_rotation --reencrypt
held_rotation
