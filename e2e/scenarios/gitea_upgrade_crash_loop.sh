# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# An upgrade to a release that exits at once: systemd restarts it (Restart=
# always) until the start limit marks gitea.service failed with
# "start-limit-hit" and refuses further starts. The rollback clears that
# state, so the previous release runs again.

start_release_host 1.24.0 1.26.0/crash
install_gitea 1.24.0
# With systemd's default window (10 s) and the unit's RestartSec=2s a crash
# loop stays just under the limit of 5 starts; an operator's wider window
# keeps the limit in force until the health check gives up.
mkdir -p /etc/systemd/system/gitea.service.d
printf '[Unit]\nStartLimitIntervalSec=5min\n' >/etc/systemd/system/gitea.service.d/50-start-limit.conf

hovrel_bg gitea upgrade --yes --to v1.26.0
limit_hit() { [[ $(unit_prop gitea.service Result 2>/dev/null) == start-limit-hit ]]; }
wait_for 60 limit_hit || fail "gitea.service never hit its start limit"
expect_unit gitea.service ActiveState failed
wait_hovrel "$pid" 180
expect_status 1
expect_stderr "error: core: health check failed: *"
expect_stdout <<'OUT'
==> preflight
    done in *
==> inspect
    detected an existing Gitea install (v1.24.0; config /etc/gitea/app.ini, data /var/lib/gitea) — switching to in-place upgrade semantics
    note: the unit grants CAP_NET_BIND_SERVICE (AmbientCapabilities) — required for binding ports below 1024
    done in *
==> resolve version
    installing Gitea v1.26.0
    done in *
    upgrading Gitea v1.24.0 → v1.26.0 in place
==> download
    done in *
==> system user
    done in *
==> directories
    done in *
==> snapshot
    snapshot saved to /var/lib/hovrel/*
    done in *
==> binary
    done in *
==> config
    app.ini already exists — keeping it
    done in *
==> service
    done in *
==> start
    done in *
==> health check
    warning: upgrade failed — rolling back to the previous binary v1.24.0
OUT

# The previous release runs again and answers.
[[ $(binary_version /usr/local/bin/gitea) == 1.24.0 ]] || fail "installed executable reports '$(binary_version /usr/local/bin/gitea)'"
expect_unit gitea.service ActiveState active
expect_unit gitea.service Result success
wait_for 10 http_get 3000 /api/healthz >/dev/null 2>&1 || fail "Gitea does not answer after the rollback"
expect_gitea_serving 1.24.0
grep -q 'gitea.service: start request repeated too quickly' "$E/logs/systemd.log" ||
  fail "the start limit was never hit"
