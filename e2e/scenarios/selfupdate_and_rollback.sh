# hovrel updates itself to the newer release its distribution host publishes,
# proves the new binary starts, and --rollback puts the original bytes back.

start_release_host hovrel-v99.0.0
install_hovrel_copy
current="$(program_version /usr/local/bin/hovrel)"
[[ -n $current && $current != v99.0.0 ]] || die "the binary under test reports '$current'"
original="$(sha256sum </usr/local/bin/hovrel)"

# rolls_back WHAT: a rollback that succeeds and puts the original bytes back.
rolls_back() {
  hovrel self-update --rollback --yes
  expect_status 0
  expect_no_stderr
  expect_stdout <<'OUT'
==> restore
    done in *
==> verify
    done in *
rolled back to the previous hovrel binary
OUT
  [[ "$(sha256sum </usr/local/bin/hovrel)" == "$original" ]] || fail "$1 did not bring the original bytes back"
}

hovrel self-update --dry-run --dl-host https://dl.gitea.com/hovrel
expect_status 0
expect_no_stderr
expect_stdout <<OUT
==> resolve-version
    done in *
    update available: $current → v99.0.0 (run without --dry-run to apply)
v99.0.0 available
OUT
[[ "$(sha256sum </usr/local/bin/hovrel)" == "$original" ]] || fail "the dry run replaced the binary"

hovrel self-update --yes --dl-host https://dl.gitea.com/hovrel
expect_status 0
expect_no_stderr
expect_stdout <<OUT
==> resolve-version
    done in *
==> download
    done in *
==> verify
    done in *
hovrel updated $current → v99.0.0
OUT
[[ "$(program_version /usr/local/bin/hovrel)" == v99.0.0 ]] || fail "/usr/local/bin/hovrel reports $(program_version /usr/local/bin/hovrel)"
[[ "$(/usr/local/bin/hovrel --version)" == *v99.0.0* ]] || fail "--version: $(/usr/local/bin/hovrel --version)"
expect_path /usr/local/bin/hovrel 755 root root
compgen -G '/usr/local/bin/hovrel-download-*' >/dev/null && fail "a download was left in /usr/local/bin"
saved="$(cat /var/lib/hovrel/last-selfupdate-backup)"
[[ $saved == /var/lib/hovrel/backups/*/hovrel ]] || fail "rollback record: '$saved'"
[[ "$(sha256sum <"$saved")" == "$original" ]] || fail "the saved copy is not the replaced binary"
expect_path "$saved.sha256" 644 root root
(cd "${saved%/*}" && sha256sum --quiet --strict -c hovrel.sha256) || fail "the saved copy's checksum file: $(cat "$saved.sha256")"

hovrel self-update --dry-run --dl-host https://dl.gitea.com/hovrel
expect_status 0
expect_stdout <<'OUT'
==> resolve-version
    done in *
already on v99.0.0 — nothing to do
OUT

# A saved copy cut short, as a crash before it reached the disk would leave
# it, is refused before anything is replaced.
cp -p "$saved" "$E/saved-copy"
head -c 65536 "$E/saved-copy" >"$saved"
hovrel self-update --rollback --yes
expect_status 1
expect_stdout <<'OUT'
==> restore
OUT
expect_stderr "error: core: the saved binary $saved does not match its recorded checksum — nothing changed"
[[ "$(program_version /usr/local/bin/hovrel)" == v99.0.0 ]] || fail "the refused rollback replaced the binary"
compgen -G '/usr/local/bin/hovrel-rollback-*' >/dev/null && fail "a rollback temp file was left in /usr/local/bin"
cp -p "$E/saved-copy" "$saved"

rolls_back "the rollback"
expect_path /usr/local/bin/hovrel 755 root root
compgen -G '/usr/local/bin/hovrel-rollback-*' >/dev/null && fail "a rollback temp file was left in /usr/local/bin"
[[ "$(program_version /usr/local/bin/hovrel)" == "$current" ]] || fail "the restored binary reports $(program_version /usr/local/bin/hovrel)"

# A copy saved by a version that kept no checksum beside it is still put back
# (the record and the copy stay, so the same copy goes in again).
rm "$saved.sha256"
rolls_back "the rollback without a checksum file"
