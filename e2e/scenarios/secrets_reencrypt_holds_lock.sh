# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# While `secrets rotate SECRET_KEY --reencrypt` is held inside Gitea's
# `generate secret` (it holds the host-wide lock from before its first
# read), every other writer fails at once on the lock and changes nothing:
# a rotation of INTERNAL_TOKEN, `secrets generate --force`, a template apply
# and `doctor --fix`. Released, the re-encryption finishes with app.ini,
# secrets.ini and every row on its new key, and nothing the refused runs
# asked for shows.

rotation_host
old_token="$(ini_value /etc/gitea/secrets.ini secrets INTERNAL_TOKEN)"
# shellcheck disable=SC2016 # the placeholder is for the template
sed 's/^\(DOMAIN *= \).*/\1${DOMAIN}/' /etc/gitea/app.ini >"$E/domain.tmpl"

touch "$E/control/gitea-generate-gate"
hovrel_bg secrets rotate SECRET_KEY --reencrypt --yes --template "$ROTATION_TEMPLATE"
reencrypt_pid=$pid reencrypt_out=$out reencrypt_err=$err
wait_for 30 test -e "$E/control/gitea-generate-held" ||
  die "the re-encryption never reached generate secret: $(cat "$out" "$err")"

before="$E/out/before-writers"
host_state >"$before"
# A run that went through all the same must not be undone by the
# re-encryption afterwards: what it set is what the host ends with.
want_token=$old_token want_domain=localhost
expect_refused_on_lock "$before" secrets rotate INTERNAL_TOKEN --yes --template "$ROTATION_TEMPLATE"
((status == 0)) && want_token="$(ini_value /etc/gitea/secrets.ini secrets INTERNAL_TOKEN)"
expect_refused_on_lock "$before" secrets generate --force --yes
((status == 0)) && want_token="$(ini_value /etc/gitea/secrets.ini secrets INTERNAL_TOKEN)"
expect_refused_on_lock "$before" config apply --template "$E/domain.tmpl" --var DOMAIN=git.example.org --yes
((status == 0)) && want_domain=git.example.org
expect_refused_on_lock "$before" doctor --fix --yes
kill -0 "$reencrypt_pid" 2>/dev/null || fail "the re-encryption ended while the others ran"

touch "$E/control/gitea-generate-release"
wait_hovrel "$reencrypt_pid" 60
out=$reencrypt_out err=$reencrypt_err
expect_status 0
expect_no_stderr
[[ $(tail -n 1 "$out") == "SECRET_KEY rotated and 5 row(s) re-encrypted (database backup kept at /var/lib/gitea/data/gitea.db.reencrypt-bak)" ]] ||
  fail "last line: $(tail -n 1 "$out")"

expect_secrets_agree
key="$(ini_value /etc/gitea/app.ini security SECRET_KEY)"
[[ -n $key && $key != "$GITEA_BUILTIN_KEY" ]] || fail "app.ini's SECRET_KEY: '$key'"
[[ $(ini_value /etc/gitea/secrets.ini secrets INTERNAL_TOKEN) == "$want_token" ]] ||
  fail "secrets.ini's INTERNAL_TOKEN is not the last one written"
[[ $(ini_value /etc/gitea/app.ini server DOMAIN) == "$want_domain" ]] ||
  fail "app.ini's DOMAIN: '$(ini_value /etc/gitea/app.ini server DOMAIN)', want '$want_domain'"
expect_unit gitea.service ActiveState active
expect_gitea_serving 1.24.0
