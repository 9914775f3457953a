# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $status...
# A hand-made Gitea on plain HTTP switched to its operator's certificate on
# port 443: refused without consent to the capability drop-in, done with it,
# and a second run finds nothing to do.

handmade_gitea 3001
issue_cert gitea.test /etc/gitea/tls
unit_before="$(sha256sum /etc/systemd/system/gitea.service)"

host_state >"$E/before"
hovrel gitea enable-https --yes --serving https-manual --cert-file /etc/gitea/tls/gitea.test.pem \
  --key-file /etc/gitea/tls/gitea.test.key
expect_status 1
grep -qx 'AmbientCapabilities=CAP_NET_BIND_SERVICE' "$err" || fail "the refusal does not show the drop-in: $(cat "$err")"
grep -q '^error: core: port 443 needs CAP_NET_BIND_SERVICE, but gitea.service (not written by hovrel) does not grant it' "$err" ||
  fail "stderr: $(cat "$err")"
expect_host_unchanged "$E/before"

hovrel gitea enable-https --yes --serving https-manual --cert-file /etc/gitea/tls/gitea.test.pem \
  --key-file /etc/gitea/tls/gitea.test.key --grant-caps
expect_status 0
expect_no_stderr
expect_stdout <<'OUT'
==> inspect
    done in *
==> parse current
    done in *
==> serving preflight
    done in *
    deploying gitea.service.d/50-hovrel-caps.conf (--grant-caps): CAP_NET_BIND_SERVICE for port 443 — your unit file itself stays untouched
==> diff
    6 change(s):
*
*
*
*
*
*
    done in *
==> apply
    backup written to /etc/gitea/app.ini.bak
    done in *
==> restart + health check
    gitea.service restarted
    Gitea is responding again
    done in *
https enabled (https-manual) — Gitea now serves https://gitea.test/
OUT
expect_path /etc/systemd/system/gitea.service.d/50-hovrel-caps.conf 644 root root
diff <(printf '%s\n' \
  "# Deployed by hovrel with the operator's --grant-caps consent:" \
  "# CAP_NET_BIND_SERVICE lets the non-root Gitea bind ports below 1024." \
  "# Remove this file and daemon-reload to revoke." \
  "[Service]" \
  "AmbientCapabilities=CAP_NET_BIND_SERVICE" \
  "CapabilityBoundingSet=CAP_NET_BIND_SERVICE") /etc/systemd/system/gitea.service.d/50-hovrel-caps.conf ||
  fail "the drop-in's text"
[[ $(sha256sum /etc/systemd/system/gitea.service) == "$unit_before" ]] || fail "gitea.service changed"
expect_unit gitea.service AmbientCapabilities 1024
pid="$(unit_prop gitea.service MainPID)"
[[ $(stat -c %U "/proc/$pid") == git ]] || fail "Gitea (pid $pid) does not run as git"
reply="$(https_get gitea.test 443 /api/healthz)" || fail "https_get: $reply"
[[ $reply == *'"status": "pass"'*$'\n'200 ]] || fail "https healthz: '$reply'"
grep -Eq '^PROTOCOL +=  *https$' /etc/gitea/app.ini || fail "app.ini: $(cat /etc/gitea/app.ini)"

host_state >"$E/switched"
hovrel gitea enable-https --yes --serving https-manual --cert-file /etc/gitea/tls/gitea.test.pem \
  --key-file /etc/gitea/tls/gitea.test.key --grant-caps
expect_status 0
expect_stdout <<'OUT'
==> inspect
    done in *
==> parse current
    done in *
Gitea already serves https — nothing to do
OUT
expect_host_unchanged "$E/switched"
