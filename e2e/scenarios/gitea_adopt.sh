# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $err...
# A hand-made Gitea adopted in place: the dry run plans and changes nothing,
# the live app.ini is never the template's target, and the real run copies the
# inline secrets out, tightens app.ini, writes the template and swaps the unit
# for hovrel's own without restarting Gitea; a second run finds nothing to do.

handmade_gitea 3001
ini_before="$(sha256sum /etc/gitea/app.ini)"
pid_before="$(unit_prop gitea.service MainPID)"

host_state >"$E/before"
hovrel gitea adopt
expect_status 0
expect_no_stderr
expect_stdout <<'OUT'
==> inspect
    adopting the install at config /etc/gitea/app.ini (data /var/lib/gitea) — paths never move; adopt only normalizes management around them
    done in *
==> plan (dry-run)
    would: extract 4 inline secret(s) \[SECRET_KEY INTERNAL_TOKEN JWT_SECRET LFS_JWT_SECRET\] from app.ini into /etc/gitea/secrets.ini (same values — no restart)
    would: tighten app.ini mode 644 → 640 (it carries secrets and must not be world-readable) and set its group to git so Gitea can still read it
    done in *
dry-run: 2 change(s) planned — nothing applied; re-run with --yes to apply
OUT
expect_host_unchanged "$E/before"

hovrel gitea adopt --emit-template /etc/gitea/app.ini
expect_status 1
expect_stderr 'error: core: adopt: refusing to write the template to /etc/gitea/app.ini: it is the live app.ini'
expect_host_unchanged "$E/before"

hovrel gitea adopt --yes --unit --emit-template /etc/gitea/app.ini.tmpl
expect_status 0
expect_no_stderr
expect_stdout <<'OUT'
==> inspect
    adopting the install at config /etc/gitea/app.ini (data /var/lib/gitea) — paths never move; adopt only normalizes management around them
    done in *
==> emit template
    template written to /etc/gitea/app.ini.tmpl (4 secret value(s) replaced by ${KEY} placeholders) — commit it to git; it unlocks `config apply --template` and `secrets rotate --template`
    done in *
==> apply
    done: extract 4 inline secret(s) \[SECRET_KEY INTERNAL_TOKEN JWT_SECRET LFS_JWT_SECRET\] from app.ini into /etc/gitea/secrets.ini (same values — no restart)
    done: tighten app.ini mode 644 → 640 (it carries secrets and must not be world-readable) and set its group to git so Gitea can still read it
    done in *
==> normalize unit
    operator directives moving to gitea.service.d/50-operator.conf (hovrel never touches that file):
    # Operator-owned drop-in, split out of the hand-written gitea.service
    # by `hovrel gitea adopt --unit`. hovrel never modifies this
    # file; remove it (and daemon-reload) to shed these directives.
    \[Service\]
    Restart=on-failure
    RestartSec=5s
    LimitNOFILE=65535
    Environment=USER=git HOME=/var/lib/gitea GITEA_WORK_DIR=/var/lib/gitea
    unit normalized: base is hovrel's template (future upgrades re-render it safely), your directives live in the drop-in; PROVEN property-equivalent — no restart needed
    done in *
==> verify
    verify: secrets.ini carries all four values — doctor's secrets probe is green
    done in *
adopted: 2 change(s) applied — data untouched, no restart needed
OUT

expect_path /etc/gitea/secrets.ini 640 git git
diff <(printf '%s\n' \
  "; hovrel-managed secrets — do NOT commit this file" \
  "; rotate with \`hovrel secrets rotate <TYPE>\`" \
  "" \
  "[secrets]" \
  "SECRET_KEY = handmadeSecretKeyForTheE2eSandbox0123456789abcdefABCDEF" \
  "INTERNAL_TOKEN = eyJhbGciOiJIUzI1NiJ9.handmade-internal-token.e2e" \
  "JWT_SECRET = handmadeJwtSecretForTheE2eSandbox0123456789a" \
  "LFS_JWT_SECRET = hmLfsJwtSecretForTheE2eSandbox0123456789abc") /etc/gitea/secrets.ini ||
  fail "secrets.ini"
expect_path /etc/gitea/app.ini 640 root git
[[ $(sha256sum /etc/gitea/app.ini) == "$ini_before" ]] || fail "app.ini's bytes changed"
expect_path /etc/gitea/app.ini.tmpl 600 root root
grep -Eq '^SECRET_KEY += +\$\{SECRET_KEY\}$' /etc/gitea/app.ini.tmpl || fail "template: $(cat /etc/gitea/app.ini.tmpl)"
! grep -Eq 'handmade|hmLfs' /etc/gitea/app.ini.tmpl || fail "the template still holds a secret: $(cat /etc/gitea/app.ini.tmpl)"

diff - /etc/systemd/system/gitea.service <<'UNIT' || fail "gitea.service is not hovrel's rendering"
[Unit]
Description=Gitea (Git with a cup of tea)
After=network.target

[Service]
Type=simple
User=git
Group=git
WorkingDirectory=/var/lib/gitea/
ExecStart=/usr/local/bin/gitea web --config /etc/gitea/app.ini
Environment=USER=git HOME=/var/lib/gitea GITEA_WORK_DIR=/var/lib/gitea/
Restart=always
RestartSec=2s
# The next two lines let the non-root service bind ports below 1024 (for
# example HTTP_PORT=443 with Gitea's built-in ACME). AmbientCapabilities grants
# the capability to a non-root process and keeps working under NoNewPrivileges;
# CapabilityBoundingSet contains it and drops every other capability. Harmless
# while Gitea listens on its default port 3000.
CapabilityBoundingSet=CAP_NET_BIND_SERVICE
AmbientCapabilities=CAP_NET_BIND_SERVICE

[Install]
WantedBy=multi-user.target
UNIT
expect_path /etc/systemd/system/gitea.service.d/50-operator.conf 644 root root
diff <(printf '%s\n' \
  "# Operator-owned drop-in, split out of the hand-written gitea.service" \
  "# by \`hovrel gitea adopt --unit\`. hovrel never modifies this" \
  "# file; remove it (and daemon-reload) to shed these directives." \
  "[Service]" \
  "Restart=on-failure" \
  "RestartSec=5s" \
  "LimitNOFILE=65535" \
  "Environment=USER=git HOME=/var/lib/gitea GITEA_WORK_DIR=/var/lib/gitea") \
  /etc/systemd/system/gitea.service.d/50-operator.conf || fail "50-operator.conf"

# Never restarted, and the merged unit still says what the hand-made one said.
expect_unit gitea.service MainPID "$pid_before"
expect_unit gitea.service Restart on-failure
expect_unit gitea.service LimitNOFILE 65535
reply="$(http_get 3001 /api/healthz)"
[[ $reply == *" 200 "*'"status": "pass"'* ]] || fail "healthz after adopting: '$reply'"

"$BIN/hovrel_e2e_systemd" call RestartUnit gitea.service >/dev/null || fail "restarting the adopted unit"
wait_for 10 eval "http_get 3001 /api/healthz 2>/dev/null | grep -q ' 200 '" || fail "Gitea does not answer on 3001 after a restart"
pid="$(unit_prop gitea.service MainPID)"
[[ $pid != "$pid_before" ]] || fail "the restart kept process $pid"
[[ $(stat -c %U "/proc/$pid") == git ]] || fail "Gitea (pid $pid) does not run as git"

# The operator's drop-in now sets the environment the hand-made unit had,
# which differs from the template's by a slash: adopt says what runs.
host_state >"$E/adopted"
hovrel gitea adopt --yes --unit
expect_status 0
expect_no_stderr
expect_stdout <<'OUT'
==> inspect
    adopting the install at config /etc/gitea/app.ini (data /var/lib/gitea) — paths never move; adopt only normalizes management around them
    note: a drop-in of gitea.service changes Environment: the unit file says "USER=git HOME=/var/lib/gitea GITEA_WORK_DIR=/var/lib/gitea/", systemd runs "USER=git HOME=/var/lib/gitea GITEA_WORK_DIR=/var/lib/gitea"
    done in *
==> apply
    ok: /etc/gitea/secrets.ini already carries the app.ini values
    ok: app.ini mode 640 is already 640 or tighter
    done in *
==> normalize unit
    ok: the unit is already hovrel's template — nothing to normalize
    done in *
==> verify
    verify: secrets.ini carries all four values — doctor's secrets probe is green
    done in *
adopted: 0 change(s) applied — data untouched, no restart needed
OUT
expect_host_unchanged "$E/adopted"
