# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $err...
# A fresh runner install whose daemon-reload fails is taken back: no
# executable, no unit, no stray download; the account and work directory stay.

start_release_host runner-2.1.0
touch "$E/control/fail-Reload"

hovrel runner install --executor host --yes --to v2.1.0
expect_status 1
expect_stderr 'error: core: reloading systemd: *'
expect_stdout <<'OUT'
==> inspect
    done in *
==> resolve version
    target gitea-runner v2.1.0
    done in *
==> download
    done in *
==> system user
    done in *
==> directories
    done in *
==> binary
    done in *
==> service
    warning: runner install failed — rolling back
    warning: rollback: reloading systemd: *
OUT
expect_absent /usr/local/bin/gitea-runner /etc/systemd/system/gitea-runner.service
leftovers="$(find /usr/local/bin "$E/tmp" -name 'hovrel-download-*')"
[[ -z $leftovers ]] || fail "temporary downloads left behind: $leftovers"
getent passwd gitea-runner >/dev/null || fail "the runner account was removed"
expect_path /var/lib/gitea-runner 750 gitea-runner gitea-runner
