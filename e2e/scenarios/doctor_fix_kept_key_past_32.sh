# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $err...
# The census reads every value under every known key, 32 keys to a pass. The
# doctor's fix moves each value that only a kept key opens to the key app.ini
# names, also when that key sorts past the 32nd: here 40 stray kept keys
# whose names sort before the key the rows are under, and app.ini and
# secrets.ini naming a new key (the plain rotation's kept-key outcome).

rotation_host
rotate_reencrypting
rows_key="$new_key"
rows_file="/var/lib/hovrel/keys/$(printf '%s' "$rows_key" | sha256sum | cut -d' ' -f1)"
[[ -f $rows_file ]] || die "the rows' key is not kept: $(ls -l /var/lib/hovrel/keys)"

# 40 stray kept keys whose file names sort before the rows' key's.
python3 - "$rows_file" <<'PY' || die "planting the stray kept keys"
import hashlib, os, secrets, sys
limit = os.path.basename(sys.argv[1])
made = 0
while made < 40:
    key = secrets.token_hex(16)
    name = hashlib.sha256(key.encode()).hexdigest()
    if name >= limit:
        continue
    path = os.path.join("/var/lib/hovrel/keys", name)
    with open(path, "w") as f:
        f.write(key + "\n")
    os.chmod(path, 0o600)
    made += 1
PY

# app.ini and secrets.ini name a new key; the rows stay under the kept one.
new_key="$(python3 -c 'import secrets; print(secrets.token_hex(32))')"
sed -i -E "s|^SECRET_KEY *=.*|SECRET_KEY = $new_key|" /etc/gitea/app.ini /etc/gitea/secrets.ini
[[ $(ini_value /etc/gitea/app.ini security SECRET_KEY) == "$new_key" ]] || die "app.ini's key was not set"
[[ $(ini_value /etc/gitea/secrets.ini secrets SECRET_KEY) == "$new_key" ]] || die "secrets.ini's key was not set"
compgen -G '/var/lib/hovrel/reencrypt-*' >/dev/null && die "a record or key copy is left: $(ls /var/lib/hovrel)"

hovrel doctor --fix --yes
log "first doctor --fix: status $status; $(grep -hE "value\(s\)|kept" "$out" "$err")"
hovrel doctor --fix --yes
log "second doctor --fix: status $status; $(grep -hE "value\(s\)|kept" "$out" "$err")"
if ! "$BIN/hovrel_e2e_secretdb" check "$GITEA_DB" "$new_key" >/dev/null 2>&1; then
  fail "after two runs of doctor --fix the rows are still under the kept key $rows_file, not under app.ini's key; the last run ended: $(tail -n 1 "$out") $(cat "$err")"
fi
