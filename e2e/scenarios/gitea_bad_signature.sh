# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# A release whose signature does not verify against the built-in key: the
# install stops in "download" and the host is exactly as it was.

start_release_host 1.24.0:badsig
before="$E/host-before"
host_state >"$before"

hovrel gitea install --yes --to v1.24.0
expect_status 1
expect_stderr "error: core: downloading Gitea: download: https://$RELEASE_HOST/gitea/1.24.0/gitea-1.24.0-linux-*: gpg signature verification failed: *"
expect_stdout <<'OUT'
==> preflight
    done in *
==> inspect
    done in *
==> resolve version
    installing Gitea v1.24.0
    done in *
==> download
OUT

expect_host_unchanged "$before"
expect_absent /usr/local/bin/gitea /etc/gitea /var/lib/gitea /etc/systemd/system/gitea.service
expect_unit gitea.service LoadState not-found
