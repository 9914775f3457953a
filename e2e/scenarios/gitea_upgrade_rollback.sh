# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# An upgrade to a release whose executable never becomes healthy: the health
# check gives up, the previous executable is put back and restarted, and the
# command fails.

start_release_host 1.24.0 1.26.0/broken
install_gitea 1.24.0
app_ini_before="$(sha256sum /etc/gitea/app.ini)"

hovrel gitea upgrade --yes --to v1.26.0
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

# The previous release is back, running and answering.
expect_path /usr/local/bin/gitea 755 root root
[[ $(binary_version /usr/local/bin/gitea) == 1.24.0 ]] || fail "installed executable reports '$(binary_version /usr/local/bin/gitea)'"
expect_unit gitea.service ActiveState active
wait_for 10 http_get 3000 /api/healthz >/dev/null 2>&1 || fail "Gitea does not answer after the rollback"
expect_gitea_serving 1.24.0
[[ $(sha256sum /etc/gitea/app.ini) == "$app_ini_before" ]] || fail "app.ini changed"
leftovers="$(find /usr/local/bin "$E/tmp" -name 'hovrel-download-*' -o -name '*.tmp')"
[[ -z $leftovers ]] || fail "temporary files left behind: $leftovers"
