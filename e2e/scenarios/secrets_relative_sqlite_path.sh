# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $err...
# An app.ini naming its SQLite file by a relative [database] PATH: Gitea
# places it below WORK_PATH, and so does every read of hovrel's, wherever
# hovrel is run from. Run from a directory that holds another database at
# that name (an empty copy the operator kept there), two plain SECRET_KEY
# rotations still read Gitea's own file: every row opens under the key
# app.ini names, or its key stays in app.ini, secrets.ini or the keeper (or
# the run refuses with nothing changed).

need_tools sqlite3

rotation_host
rotate_reencrypting
rows_key="$new_key"

# The same database for Gitea, named relative to its work path.
grep -qE '^WORK_PATH *= */var/lib/gitea$' /etc/gitea/app.ini || die "WORK_PATH is not /var/lib/gitea: $(cat /etc/gitea/app.ini)"
sed -i -E 's|^PATH *= */var/lib/gitea/data/gitea\.db$|PATH = data/gitea.db|' /etc/gitea/app.ini "$ROTATION_TEMPLATE"
grep -qxF 'PATH = data/gitea.db' /etc/gitea/app.ini || die "app.ini's PATH was not made relative: $(cat /etc/gitea/app.ini)"
grep -qxF 'PATH = data/gitea.db' "$ROTATION_TEMPLATE" || die "the template's PATH was not made relative"

# An old, empty copy of the database where the operator stands.
ops="$E/ops"
mkdir -p "$ops/data"
cp "$GITEA_DB" "$ops/data/gitea.db"
sqlite3 "$ops/data/gitea.db" 'DELETE FROM secret; DELETE FROM two_factor; DELETE FROM webhook; DELETE FROM login_source; DELETE FROM task;' ||
  die "emptying the copy"
cd "$ops" || die "cd $ops"

# rows_in_a_file: the rows open under app.ini's key, or their key is in app.ini,
# secrets.ini or the keeper.
rows_in_a_file() {
  local live
  live="$(ini_value /etc/gitea/app.ini security SECRET_KEY)"
  "$BIN/hovrel_e2e_secretdb" check "$GITEA_DB" "$live" >/dev/null 2>&1 && return 0
  grep -qsxF -- "$rows_key" /var/lib/hovrel/keys/* && return 0
  [[ $(ini_value /etc/gitea/secrets.ini secrets SECRET_KEY) == "$rows_key" ]] && return 0
  return 1
}

hovrel secrets rotate SECRET_KEY --yes --template "$ROTATION_TEMPLATE"
log "first plain rotation: status $status, $(tail -n 1 "$out") $(cat "$err")"
rows_in_a_file ||
  fail "after '$(tail -n 1 "$out")': Gitea's rows are under a key that app.ini, secrets.ini and /var/lib/hovrel/keys no longer hold (the census read $ops/data/gitea.db)"

hovrel secrets rotate SECRET_KEY --yes --template "$ROTATION_TEMPLATE"
log "second plain rotation: status $status, $(tail -n 1 "$out") $(cat "$err")"
rows_in_a_file || fail "after a second rotation: Gitea's rows are under a key no file holds"
if ! grep -rqsF -- "$rows_key" /etc/gitea /var/lib/hovrel; then
  fail "the key every row of $GITEA_DB is under is in no file under /etc/gitea or /var/lib/hovrel"
fi
