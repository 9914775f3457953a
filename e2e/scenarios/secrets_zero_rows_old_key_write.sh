# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# `secrets rotate SECRET_KEY --reencrypt` on an instance with no encrypted
# rows yet finds nothing to move and switches Gitea to the new key with a
# restart, Gitea running until then. Gitea shuts down gracefully: a request
# it finishes while being stopped (a user enrolling 2FA) stores its value
# under the old key, after the classification. The run that then reports
# success must leave that row readable under the key app.ini names; a
# re-encryption with rows to move stops Gitea and classifies again for
# exactly this.

need_tools sqlite3

rotation_host
# No encrypted rows yet: the re-encryption finds nothing to move.
sqlite3 "$GITEA_DB" 'DELETE FROM secret; DELETE FROM two_factor; DELETE FROM webhook; DELETE FROM login_source; DELETE FROM task;' ||
  die "emptying $GITEA_DB"

# Gitea takes 4 s to shut down once told to stop.
echo 4 >"$E/control/gitea-slow-stop"
hovrel_bg secrets rotate SECRET_KEY --reencrypt --yes --template "$ROTATION_TEMPLATE"
rotation_pid=$pid rotation_out=$out rotation_err=$err
# app.ini names the new key just before the restart that stops the old Gitea.
names_a_key() { [[ -n $(ini_value /etc/gitea/app.ini security SECRET_KEY) ]]; }
wait_for 60 names_a_key ||
  die "app.ini never got the new key: $(cat "$out" "$err")"
# The old Gitea, still finishing its requests, stores a row under its key.
"$BIN/hovrel_e2e_secretdb" seed "$GITEA_DB" "$GITEA_BUILTIN_KEY" || die "seeding rows under the old key"
kill -0 "$rotation_pid" 2>/dev/null || fail "the rotation ended before the old Gitea stopped"

wait_hovrel "$rotation_pid" 120
rm -f "$E/control/gitea-slow-stop"
out=$rotation_out err=$rotation_err
if ((status == 0)); then
  key="$(ini_value /etc/gitea/app.ini security SECRET_KEY)"
  "$BIN/hovrel_e2e_secretdb" check "$GITEA_DB" "$key" >"$E/out/check" 2>&1 ||
    fail "the rotation reported '$(tail -n 1 "$out")' while the rows Gitea stored under the old key open under no key app.ini names: $(cat "$E/out/check")"
fi
