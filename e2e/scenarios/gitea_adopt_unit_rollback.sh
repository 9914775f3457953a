# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $err...
# A hand-made unit whose ExecStart is quoted: adopt reads the right app.ini,
# but the quoted line moves to the operator drop-in, systemd then sees two
# ExecStart= and the proof fails; the unit comes back byte for byte, the
# drop-in goes, Gitea keeps running and still starts after a restart.

handmade_gitea 3001
sed -i 's|^ExecStart=.*|ExecStart="/usr/local/bin/gitea" web --config "/etc/gitea/app.ini"|' /etc/systemd/system/gitea.service
"$BIN/hovrel_e2e_systemd" call Reload >/dev/null || die "daemon-reload for the quoted unit"
unit_before="$(sha256sum /etc/systemd/system/gitea.service)"
pid_before="$(unit_prop gitea.service MainPID)"

hovrel gitea adopt --yes --unit
expect_status 1
expect_stderr 'error: core: adopt: the normalized unit is NOT property-equivalent — unexpected difference(s): ExecStart: "/usr/local/bin/gitea \[/usr/local/bin/gitea web --config /etc/gitea/app.ini\]" → "/usr/local/bin/gitea \[/usr/local/bin/gitea web --config /etc/gitea/app.ini\] && /usr/local/bin/gitea \[/usr/local/bin/gitea web --config /etc/gitea/app.ini\]"'
expect_stdout <<'OUT'
==> inspect
    adopting the install at config /etc/gitea/app.ini (data /var/lib/gitea) — paths never move; adopt only normalizes management around them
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
    ExecStart="/usr/local/bin/gitea" web --config "/etc/gitea/app.ini"
    Restart=on-failure
    RestartSec=5s
    LimitNOFILE=65535
    Environment=USER=git HOME=/var/lib/gitea GITEA_WORK_DIR=/var/lib/gitea
    rolled back — the unit is byte-identical to before
    done in *
OUT

[[ $(sha256sum /etc/systemd/system/gitea.service) == "$unit_before" ]] || fail "gitea.service was not restored"
expect_absent /etc/systemd/system/gitea.service.d
# The steps before the unit stay done: each leaves a working install.
expect_path /etc/gitea/secrets.ini 640 git git
expect_path /etc/gitea/app.ini 640 root git
expect_unit gitea.service MainPID "$pid_before"
expect_unit gitea.service Restart on-failure
reply="$(http_get 3001 /api/healthz)"
[[ $reply == *" 200 "*'"status": "pass"'* ]] || fail "healthz after the rollback: '$reply'"
"$BIN/hovrel_e2e_systemd" call RestartUnit gitea.service >/dev/null || fail "restarting the restored unit"
wait_for 10 eval "http_get 3001 /api/healthz 2>/dev/null | grep -q ' 200 '" || fail "Gitea does not answer on 3001 after a restart"
