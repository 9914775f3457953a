# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# `secrets rotate SECRET_KEY --reencrypt` on an instance with no encrypted
# rows yet rotates the plain way: it writes secrets.ini and app.ini on the
# new key and restarts Gitea on it. Gitea runs on the new key and stores a
# row under it (a user enables 2FA, a repository gets an Actions secret),
# but its health check never answers, so the rotation undoes itself: app.ini
# and secrets.ini go back to the old key and Gitea restarts on it. The new
# key must outlive that undo somewhere while a row is under it, or every
# row Gitea wrote in the meantime is lost for good.

need_tools sqlite3

rotation_host
# No encrypted rows yet: the re-encryption finds nothing to move.
sqlite3 "$GITEA_DB" 'DELETE FROM secret; DELETE FROM two_factor; DELETE FROM webhook; DELETE FROM login_source; DELETE FROM task;' ||
  die "emptying $GITEA_DB"

# The Gitea the rotation restarts on the new key never reports healthy.
touch "$E/control/gitea-health-gate"
hovrel_bg secrets rotate SECRET_KEY --reencrypt --yes --template "$ROTATION_TEMPLATE"
rotation_pid=$pid rotation_out=$out rotation_err=$err
wait_for 40 eval 'http_get 3000 /api/healthz 2>/dev/null | grep -qF "held until"' ||
  die "the rotation never reached its health check: $(cat "$out" "$err")"
new_key="$(ini_value /etc/gitea/app.ini security SECRET_KEY)"
[[ -n $new_key && $new_key != "$GITEA_BUILTIN_KEY" ]] || die "app.ini's SECRET_KEY while held: '$new_key'"

# The Gitea running on the new key stores its rows under it.
"$BIN/hovrel_e2e_secretdb" seed "$GITEA_DB" "$new_key" || die "seeding rows under the new key"
expect_rows_under "$new_key"

wait_hovrel "$rotation_pid" 120
out=$rotation_out err=$rotation_err
expect_status 1
expect_stderr "error: *"

# Wherever app.ini and secrets.ini ended, the key the rows are under is
# still in one of hovrel's or Gitea's files.
live="$(ini_value /etc/gitea/app.ini security SECRET_KEY)"
[[ -n $live ]] || live=$GITEA_BUILTIN_KEY
if ! "$BIN/hovrel_e2e_secretdb" check "$GITEA_DB" "$live" >/dev/null 2>&1; then
  grep -rqsF -- "$new_key" /etc/gitea /var/lib/hovrel ||
    fail "the rows Gitea wrote under the new SECRET_KEY open under no key hovrel kept: app.ini is back on '$live' and the new key is in no file"
fi
