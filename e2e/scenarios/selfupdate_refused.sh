# A release whose executable does not match its checksum, and a distribution
# host named over plain http, both end the self-update before the binary, the
# rollback record or /usr/local/bin change.

start_release_host hovrel-v99.0.0:badsum
install_hovrel_copy
original="$(sha256sum </usr/local/bin/hovrel)"
# A rollback point left by an earlier update.
mkdir -p /var/lib/hovrel/backups/20260101T000000Z-earlier
cp /usr/local/bin/hovrel /var/lib/hovrel/backups/20260101T000000Z-earlier/hovrel
printf '/var/lib/hovrel/backups/20260101T000000Z-earlier/hovrel\n' >/var/lib/hovrel/last-selfupdate-backup
host_state >"$E/before"
record="$(sha256sum </var/lib/hovrel/last-selfupdate-backup)"

hovrel self-update --yes --dl-host https://dl.gitea.com/hovrel
expect_status 1
expect_stdout <<'OUT'
==> resolve-version
    done in *
==> download
OUT
expect_stderr "error: core: downloading the new binary: download: https://dl.gitea.com/hovrel/v99.0.0/hovrel-v99.0.0-linux-*: sha256 mismatch: got *, want *"
expect_host_unchanged "$E/before"
[[ "$(sha256sum </usr/local/bin/hovrel)" == "$original" ]] || fail "the binary changed"
[[ "$(sha256sum </var/lib/hovrel/last-selfupdate-backup)" == "$record" ]] || fail "the rollback record changed"
compgen -G '/usr/local/bin/hovrel-download-*' >/dev/null && fail "a download was left in /usr/local/bin"

hovrel self-update --yes --dl-host http://dl.gitea.com/hovrel
expect_status 1
expect_stdout <<'OUT'
==> resolve-version
OUT
expect_stderr "error: core: resolving the release: dlhost: refusing http://dl.gitea.com/hovrel: the distribution host must be reached over https (plain http only on a loopback address)"
expect_host_unchanged "$E/before"
[[ "$(sha256sum </usr/local/bin/hovrel)" == "$original" ]] || fail "the binary changed"
