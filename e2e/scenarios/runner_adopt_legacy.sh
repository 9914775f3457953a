# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $err...
# A runner set up by hand under the legacy act_runner.service name, its
# executable and work directory away from the defaults and its .runner
# world-readable: the dry run plans and changes nothing; applied with
# --rewrite-unit, .runner is tightened and the unit gets the template under
# its own name, while the runner keeps running on its registration.

groupadd --system act_runner || die "groupadd act_runner"
useradd --system --gid act_runner --home-dir /var/lib/act_runner --shell /usr/sbin/nologin act_runner ||
  die "useradd act_runner"
mkdir -p /usr/local/lib/act_runner /var/lib/act_runner
cp "$(make_runner 2.1.0)" /usr/local/lib/act_runner/act_runner
chmod 0755 /usr/local/lib/act_runner/act_runner
printf '{\n  "id": 7,\n  "uuid": "5f0c8a4e-2b1d-4c3e-9f6a-7d8e9f0a1b2c",\n  "token": "handmade-runner-secret"\n}\n' \
  >/var/lib/act_runner/.runner
chown -R act_runner:act_runner /var/lib/act_runner
chmod 0644 /var/lib/act_runner/.runner
cat >/etc/systemd/system/act_runner.service <<'UNIT'
[Unit]
Description=act_runner, set up by hand
After=network.target

[Service]
User=act_runner
WorkingDirectory=/var/lib/act_runner
ExecStart=/usr/local/lib/act_runner/act_runner daemon
Environment=HOME=/var/lib/act_runner
Restart=always

[Install]
WantedBy=multi-user.target
UNIT
"$BIN/hovrel_e2e_systemd" call Reload || die "daemon-reload"
"$BIN/hovrel_e2e_systemd" call StartUnit act_runner.service || die "starting act_runner.service"
expect_unit act_runner.service ActiveState active
pid="$(unit_prop act_runner.service MainPID)"
registration="$(sha256sum /var/lib/act_runner/.runner)"

adopting='    adopting the runner at unit act_runner.service (binary /usr/local/lib/act_runner/act_runner, work dir /var/lib/act_runner) — the registration is never touched; adopt only normalizes management around it'
legacy='    this unit carries the legacy pre-rename act_runner naming — adopt brings it under hovrel'"'"'s visibility WITHOUT touching the registration (the token is one-time-use and there is no fresh one to spend). `hovrel runner install`/`runner upgrade` recognize this unit and act on its own binary path — but neither renames it: a legacy act_runner.service stays act_runner.service until you explicitly replace its content. Pass --rewrite-unit (on this command, or on install) to do that while keeping the current filename; full migration to the gitea-runner naming is not implemented.'
tighten='tighten .runner mode 644 → 640 (it carries the registration token and must not be world-readable)'

host_state >"$E/before"
hovrel runner adopt
expect_status 0
expect_no_stderr
# The lines are matched as patterns: the literal ones are quoted.
expect_stdout <<OUT
==> inspect
$(printf '%q' "$adopting")
$(printf '%q' "$legacy")
    done in *
==> plan (dry-run)
$(printf '%q' "    would: $tighten")
$(printf '%q' "    ok: act_runner.service was not written by hovrel (hand-written or modified) — preserved as-is; pass --rewrite-unit to replace its CONTENT with hovrel's template (same filename, live values)")
    done in 0s
dry-run: 1 change\(s\) planned — nothing applied\; re-run with --yes to apply
OUT
expect_host_unchanged "$E/before"
grep -qF handmade-runner-secret "$out" && fail "the registration token reached the output"

hovrel runner adopt --yes --rewrite-unit
expect_status 0
expect_no_stderr
expect_stdout <<OUT
==> inspect
$(printf '%q' "$adopting")
$(printf '%q' "$legacy")
    done in *
==> apply
$(printf '%q' "    done: $tighten")
$(printf '%q' "    done: replace act_runner.service's content with hovrel's template (binary /usr/local/lib/act_runner/act_runner, work dir /var/lib/act_runner) — same filename, no renaming, no restart")
    done in *
==> verify
$(printf '%q' "    verify: .runner's registration is unchanged — no re-registration performed")
    done in *
adopted: 2 change\(s\) applied — registration untouched, no restart needed
OUT
grep -qF handmade-runner-secret "$out" && fail "the registration token reached the output"
expect_path /var/lib/act_runner/.runner 640 act_runner act_runner
[[ $(sha256sum /var/lib/act_runner/.runner) == "$registration" ]] || fail ".runner's content changed"
diff -u - /etc/systemd/system/act_runner.service <<'UNIT' || fail "act_runner.service does not hold the template"
[Unit]
Description=Gitea Actions runner (act_runner)
Documentation=https://gitea.com/gitea/runner
After=network.target

[Service]
Type=simple
User=act_runner
Group=act_runner
WorkingDirectory=/var/lib/act_runner
ExecStart=/usr/local/lib/act_runner/act_runner daemon
Environment=USER=act_runner HOME=/var/lib/act_runner
Restart=always
RestartSec=2s

[Install]
WantedBy=multi-user.target
UNIT
expect_absent /etc/systemd/system/gitea-runner.service
expect_unit act_runner.service ActiveState active
expect_unit act_runner.service MainPID "$pid"

# Adopted: a second look finds nothing left to do.
hovrel runner adopt
expect_status 0
expect_stdout <<OUT
==> inspect
$(printf '%q' "$adopting")
$(printf '%q' "$legacy")
    done in *
==> plan (dry-run)
$(printf '%q' "    ok: .runner mode 640 is already 640 or tighter")
$(printf '%q' "    ok: act_runner.service is already hovrel's template — nothing to normalize")
    done in 0s
dry-run: 0 change\(s\) planned — nothing applied\; re-run with --yes to apply
OUT
