#!/usr/bin/env bash
# The binary stays a position-independent executable and loads none of the
# libraries it opens on first use at start-up: a component linking one of
# them again would bring their whole dependency trees back into every
# command, `hovrel version` included.
# Usage: lazy_libraries_test.sh BINARY READELF SONAME...
set -u
bin="$1" readelf="$2"
shift 2
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

dynamic="$("$readelf" -d "$bin")" || { echo "FAIL: $readelf -d $bin" >&2; exit 1; }
header="$("$readelf" -h "$bin")" || { echo "FAIL: $readelf -h $bin" >&2; exit 1; }
grep -q 'Type: *DYN' <<<"$header" || fail "not a position-independent executable"
grep -q 'Flags:.*PIE' <<<"$dynamic" || fail "no PIE flag"
# What the loader maps before main, libraries pulled in by other libraries
# included: one linked library needing a lazy one loads it just the same.
loaded="$(LD_TRACE_LOADED_OBJECTS=1 "$bin")" || { echo "FAIL: listing what $bin loads" >&2; exit 1; }
for soname in "$@"; do
  grep -qF "Shared library: [$soname]" <<<"$dynamic" && fail "$soname is linked into the binary"
  grep -qE "^[[:space:]]*${soname//./\\.} " <<<"$loaded" && fail "$soname is loaded at start-up"
done

if [[ $failures -ne 0 ]]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "ok"
