# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# SIGINT (Ctrl-C) while the executable is downloading: the install ends in
# "download" with the cancellation, and nothing is left half-installed.

start_release_host 1.24.0:stall
before="$E/host-before"
host_state >"$before"

hovrel_bg gitea install --yes --to v1.24.0
# The download is under way once part of the executable sits in its
# temporary file beside the target.
partial() { [[ -n $(find /usr/local/bin -name 'hovrel-download-*' -size +0c) ]]; }
wait_for 60 partial || die "the download never started"
kill -INT "$pid"
wait_hovrel "$pid" 60
expect_status 1
expect_stderr "error: core: downloading Gitea: download: https://$RELEASE_HOST/gitea/1.24.0/gitea-1.24.0-linux-*: context canceled"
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
expect_absent /usr/local/bin/gitea /etc/gitea/app.ini /etc/systemd/system/gitea.service
leftovers="$(find /usr/local/bin "$E/tmp" -name 'hovrel-download-*')"
[[ -z $leftovers ]] || fail "temporary downloads left behind: $leftovers"
