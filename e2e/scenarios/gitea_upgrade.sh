# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# `hovrel gitea upgrade --yes --to <newer>` on an installed host: the previous
# executable is saved, the new one swapped in and restarted under the same
# unit and app.ini, and the new version answers.

start_release_host 1.24.0 1.25.1
install_gitea 1.24.0
app_ini_before="$(sha256sum /etc/gitea/app.ini)"
old_pid="$(unit_prop gitea.service MainPID)"

hovrel gitea upgrade --yes --to v1.25.1
expect_status 0
expect_no_stderr
expect_stdout <<'OUT'
==> preflight
    done in *
==> inspect
    detected an existing Gitea install (v1.24.0; config /etc/gitea/app.ini, data /var/lib/gitea) — switching to in-place upgrade semantics
    note: the unit grants CAP_NET_BIND_SERVICE (AmbientCapabilities) — required for binding ports below 1024
    done in *
==> resolve version
    installing Gitea v1.25.1
    done in *
    upgrading Gitea v1.24.0 → v1.25.1 in place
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
    done in *
==> enable
    done in *
Gitea v1.25.1 installed
OUT

expect_gitea_serving 1.25.1
expect_unit gitea.service ActiveState active
new_pid="$(unit_prop gitea.service MainPID)"
[[ $new_pid != "$old_pid" ]] || fail "Gitea was not restarted (still process $old_pid)"
kill -0 "$old_pid" 2>/dev/null && fail "the previous Gitea (process $old_pid) still runs"
expect_path /usr/local/bin/gitea 755 root root
[[ $(binary_version /usr/local/bin/gitea) == 1.25.1 ]] || fail "installed executable reports '$(binary_version /usr/local/bin/gitea)'"
[[ $(sha256sum /etc/gitea/app.ini) == "$app_ini_before" ]] || fail "app.ini changed"
expect_path /etc/gitea/app.ini 640 git git

# The previous executable is kept where the log line says.
snapshot="$(sed -n 's/^    snapshot saved to //p' "$out")"
[[ -f $snapshot && $(binary_version "$snapshot") == 1.24.0 ]] || fail "snapshot '$snapshot' does not hold 1.24.0"
