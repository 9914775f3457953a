# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# Two rotations at once: `secrets rotate INTERNAL_TOKEN` is held inside
# Gitea's `generate secret` while `secrets rotate SECRET_KEY --reencrypt`
# starts. The rotation holds the host-wide lock from before its first read,
# so the re-encryption fails at once on it and changes nothing; released,
# the rotation finishes. Neither undoes the other: app.ini, secrets.ini and
# every row end on one SECRET_KEY, and app.ini and secrets.ini name the
# rotation's new INTERNAL_TOKEN.

rotation_host
# A rotation of the other secrets needs secrets.ini's SECRET_KEY to be the
# one Gitea runs with.
hovrel secrets rotate SECRET_KEY --reencrypt --yes --template "$ROTATION_TEMPLATE"
[[ $status -eq 0 ]] || { cat "$out" "$err"; die "the first re-encryption failed"; }
key="$(ini_value /etc/gitea/app.ini security SECRET_KEY)"
old_token="$(ini_value /etc/gitea/secrets.ini secrets INTERNAL_TOKEN)"

touch "$E/control/gitea-generate-gate"
hovrel_bg secrets rotate INTERNAL_TOKEN --yes --template "$ROTATION_TEMPLATE"
rotation_pid=$pid rotation_out=$out rotation_err=$err
wait_for 30 test -e "$E/control/gitea-generate-held" ||
  die "the rotation never reached generate secret: $(cat "$out" "$err")"

before="$E/out/before-reencrypt"
host_state >"$before"
expect_refused_on_lock "$before" secrets rotate SECRET_KEY --reencrypt --yes --template "$ROTATION_TEMPLATE"
reencrypt_status=$status
kill -0 "$rotation_pid" 2>/dev/null || fail "the rotation ended before the re-encryption was refused"

touch "$E/control/gitea-generate-release"
wait_hovrel "$rotation_pid" 60
out=$rotation_out err=$rotation_err
expect_status 0
expect_no_stderr

# Whichever way the two went, no key and no token was put back.
((reencrypt_status == 0)) || [[ $(ini_value /etc/gitea/app.ini security SECRET_KEY) == "$key" ]] ||
  fail "the refused re-encryption changed app.ini's SECRET_KEY"
expect_secrets_agree
token="$(ini_value /etc/gitea/secrets.ini secrets INTERNAL_TOKEN)"
[[ -n $token && $token != "$old_token" ]] || fail "the INTERNAL_TOKEN rotation was lost"
expect_unit gitea.service ActiveState active
expect_gitea_serving 1.24.0
hovrel secrets check
expect_status 0
