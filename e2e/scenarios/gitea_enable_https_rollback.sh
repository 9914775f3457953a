# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $status...
# The switch fails after the drop-in is in place: Gitea cannot read its key,
# so the health check fails; the drop-in goes, app.ini comes back byte for
# byte, and Gitea answers plain HTTP again.

handmade_gitea 3001
issue_cert gitea.test /etc/gitea/tls
chown root:root /etc/gitea/tls/gitea.test.key
chmod 0600 /etc/gitea/tls/gitea.test.key
ini_before="$(sha256sum /etc/gitea/app.ini; stat -c '%a %U %G' /etc/gitea/app.ini)"
unit_before="$(sha256sum /etc/systemd/system/gitea.service)"

hovrel gitea enable-https --yes --serving https-manual --cert-file /etc/gitea/tls/gitea.test.pem \
  --key-file /etc/gitea/tls/gitea.test.key --grant-caps
expect_status 1
expect_stderr "error: core: ping after restart: *"
grep -q '^    warning: .*gitea.test.key' "$out" || fail "no readability warning for the key"
grep -n '^    warning: rollback: ' "$out" >"$E/rollback-lines"
expect_rollback() {
  sed -n "$1p" "$E/rollback-lines" | grep -qF -- "$2" || fail "rollback line $1: want '$2'; got: $(cat "$E/rollback-lines")"
}
expect_rollback 1 "warning: rollback: removing the capability drop-in deployed by this run"
expect_rollback 2 "warning: rollback: restoring /etc/gitea/app.ini.bak → /etc/gitea/app.ini"

[[ "$(sha256sum /etc/gitea/app.ini; stat -c '%a %U %G' /etc/gitea/app.ini)" == "$ini_before" ]] ||
  fail "app.ini is not as before"
[[ $(sha256sum /etc/systemd/system/gitea.service) == "$unit_before" ]] || fail "gitea.service changed"
expect_absent /etc/systemd/system/gitea.service.d
expect_unit gitea.service AmbientCapabilities 0
wait_for 15 eval "http_get 3001 /api/healthz 2>/dev/null | grep -q ' 200 '" || fail "plain http on 3001 does not answer"
