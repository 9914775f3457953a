# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# Ctrl-C twice, 100 ms apart, while an install waits for its health check: the
# first interrupt cancels the install, the second changes nothing, and the
# rollback runs to its end; the host is as it was before the install.

start_release_host 1.24.0/broken
# The account and the directories stay after a rollback by design; made
# beforehand as the install makes them, everything else must come back
# exactly.
useradd --system --user-group --home-dir /var/lib/gitea --shell /usr/sbin/nologin git ||
  die "creating the git user"
install -d -m 0750 -o git -g git /etc/gitea /var/lib/gitea /var/log/gitea
before="$E/host-before"
host_state >"$before"

hovrel_bg gitea install --yes --to v1.24.0
# Waiting in earnest: the stage has begun and Gitea runs, answering "not
# healthy yet".
probing() { grep -qx '==> health check' "$out" && grep -q 'listening on' "$E/logs/journal/gitea.service.log"; }
wait_for 60 probing || die "the install never reached its health check"
kill -INT "$pid"
sleep 0.1
kill -INT "$pid"
wait_hovrel "$pid" 60
expect_status 1
expect_stderr "error: core: health check failed: core: health check cancelled: context canceled"
expect_stdout <<'OUT'
==> preflight
    done in *
==> inspect
    done in *
==> resolve version
    installing Gitea v1.24.0
    done in *
==> download
    done in *
==> system user
    done in *
==> directories
    done in *
==> binary
    done in *
==> config
    done in *
==> service
    done in *
==> start
    done in *
==> health check
    warning: install failed — rolling back
OUT

expect_host_unchanged "$before"
expect_absent /usr/local/bin/gitea /etc/gitea/app.ini /etc/systemd/system/gitea.service
expect_unit gitea.service LoadState not-found
leftovers="$(find /usr/local/bin "$E/tmp" -name 'hovrel-download-*' -o -name '*.tmp')"
[[ -z $leftovers ]] || fail "temporary files left behind: $leftovers"
