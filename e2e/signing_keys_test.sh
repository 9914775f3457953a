#!/usr/bin/env bash
# The signing key built into each binary: Gitea's pinned fingerprint in the
# production hovrel, the end-to-end test key's in hovrel_e2e_bin, and
# neither binary carries the other's.
set -u
prod="$1" e2e="$2" test_fp="$(cat "$3")" real_fp="$(cat "$4")"
failures=0
# shellcheck disable=SC2317 # called through check
has() { grep -qaF "$2" "$1"; }
check() {
  local what=$1; shift
  if ! "$@"; then
    echo "FAIL: $what" >&2
    failures=$((failures + 1))
  fi
}
check "hovrel pins Gitea's fingerprint $real_fp" has "$prod" "$real_fp"
check "hovrel does not carry the test key $test_fp" eval "! has '$prod' '$test_fp'"
check "hovrel_e2e_bin pins the test key $test_fp" has "$e2e" "$test_fp"
check "hovrel_e2e_bin does not pin Gitea's fingerprint" eval "! has '$e2e' '$real_fp'"
exit $((failures > 0))
