# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $status...
# The schema of another Gitea version: fetched from the source archive,
# verified, cached once; a release signed by a stranger leaves the cache alone.

start_release_host 1.27.0 1.28.0:badsig
cache=/var/lib/hovrel/schema-cache

hovrel config sync-schema --version 1.27.0 --yes
expect_status 0
expect_no_stderr
expect_stdout <<'OUT'
==> resolve
    target Gitea 1.27.0 (cache: absent)
    done in *
==> fetch
    fetched * bytes of app.example.ini
    done in *
==> write
    cache updated at /var/lib/hovrel/schema-cache/1.27.0/app.example.ini
    done in *
schema synced for Gitea 1.27.0 (* bytes)
OUT
grep -q '^;DOMAIN = localhost$' "$cache/1.27.0/app.example.ini" || fail "the cached file is not the example"

hovrel config sync-schema --version v1.27.0 --yes
expect_status 0
expect_stdout <<'OUT'
==> resolve
    target Gitea 1.27.0 (cache: present (will overwrite with --refresh))
    done in *
cache hit for Gitea 1.27.0; pass --refresh to re-download
OUT

hovrel config sync-schema --version 1.28.0 --yes
expect_status 1
expect_stderr 'error: core: fetching schema for 1.28.0: *'
expect_stdout <<'OUT'
==> resolve
    target Gitea 1.28.0 (cache: absent)
    done in *
==> fetch
OUT
expect_absent "$cache/1.28.0"

hovrel config sync-schema --version ../x --yes
expect_status 1
expect_stderr 'error: core: checking schema cache: state: invalid Gitea version "../x"'
