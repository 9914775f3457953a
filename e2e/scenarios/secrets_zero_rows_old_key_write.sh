# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# `secrets rotate SECRET_KEY`, with --reencrypt and without, on an instance
# with no encrypted rows yet. Gitea shuts down gracefully: a request it
# finishes while being stopped (a user enrolling 2FA) stores its value under
# the old key, after the guard or the first classification read the rows.
# Both rotations read the rows again once Gitea is stopped: the
# re-encryption moves what it finds to the new key, the plain rotation
# refuses over it as its guard would have. Either way every row opens under
# the key app.ini names, or the run names the rows it leaves under the old
# key and hovrel keeps that key.

need_tools sqlite3

rotation_host
empty_tables() {
  sqlite3 "$GITEA_DB" 'DELETE FROM secret; DELETE FROM two_factor; DELETE FROM webhook; DELETE FROM login_source; DELETE FROM task;' ||
    die "emptying $GITEA_DB"
}

# rotate_while_gitea_stops ARGS...: the rotation, with Gitea taking 4 s to
# shut down once told to stop and storing rows under the key it runs with
# meanwhile.
rotate_while_gitea_stops() {
  local live
  live="$(ini_value /etc/gitea/app.ini security SECRET_KEY)"
  [[ -n $live ]] || live=$GITEA_BUILTIN_KEY
  empty_tables
  echo 4 >"$E/control/gitea-slow-stop"
  hovrel_bg secrets rotate SECRET_KEY "$@" --yes --template "$ROTATION_TEMPLATE"
  local rotation_pid=$pid rotation_out=$out rotation_err=$err
  wait_for 60 grep -qxF '==> stop gitea' "$out" ||
    die "the rotation never stopped Gitea: $(cat "$out" "$err")"
  "$BIN/hovrel_e2e_secretdb" seed "$GITEA_DB" "$live" || die "seeding rows under the old key"
  kill -0 "$rotation_pid" 2>/dev/null || fail "the rotation ended before the old Gitea stopped"
  wait_hovrel "$rotation_pid" 120
  rm -f "$E/control/gitea-slow-stop"
  out=$rotation_out err=$rotation_err
  ROTATED_FROM=$live
}

# Every row opens under app.ini's key, or the run named the rows it left
# under the old key, which the keeper holds.
expect_rows_readable_or_kept() {
  local key
  key="$(ini_value /etc/gitea/app.ini security SECRET_KEY)"
  "$BIN/hovrel_e2e_secretdb" check "$GITEA_DB" "$key" >"$E/out/check" 2>&1 && return
  ((status == 0)) && grep -qF '5 value(s) stay under the old SECRET_KEY' "$out" &&
    grep -rqsxF -- "$ROTATED_FROM" /var/lib/hovrel/keys && return
  fail "the rotation ended '$(tail -n 1 "$out") $(cat "$err")' while the rows Gitea stored under the old key open under no key app.ini names: $(cat "$E/out/check")"
}

rotate_while_gitea_stops --reencrypt
expect_status 0
expect_no_stderr
[[ $(tail -n 1 "$out") == "SECRET_KEY rotated and 5 row(s) re-encrypted (database backup kept at /var/lib/gitea/data/gitea.db.reencrypt-bak)" ]] ||
  fail "last line: $(tail -n 1 "$out")"
expect_rows_readable_or_kept
expect_secrets_agree
expect_gitea_serving 1.24.0

rotate_while_gitea_stops
expect_status 1
expect_stderr "error: core: rotating SECRET_KEY would orphan 5 row(s) of data Gitea cannot migrate itself (1 Actions secrets, 1 2FA seeds, 1 webhook auth headers, 1 LDAP bind passwords, 1 migration task credentials) — *"
grep -qxF '==> classify again' "$out" || fail "refused elsewhere than in the second read: $(cat "$out")"
[[ $(ini_value /etc/gitea/app.ini security SECRET_KEY) == "$ROTATED_FROM" ]] || fail "app.ini's SECRET_KEY changed"
expect_rows_readable_or_kept
expect_secrets_agree
expect_gitea_serving 1.24.0
