#!/usr/bin/env bash
# SECRET_KEY re-encryption of a SQLite database whose "secret" table holds
# ROWS values under the old key (the other tables empty): Classify plus
# Reencrypt, beside the sqlite3 shell rewriting every value of an identical
# copy with random hex in one transaction. Also the peak RSS at ROWS and at
# a tenth of it: a report holds one small entry per value.
# Usage: bench/secretdb_bench.sh [BUILD_DIR] [ROWS]
# Needs the hovrel_secretdb_bench target and the sqlite3 shell.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
rows="${2:-1000000}"
drv="$build/bench/hovrel_secretdb_bench"
[[ -x "$drv" ]] || { echo "missing $drv: build the hovrel_secretdb_bench target first" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "the sqlite3 shell is missing (apt-get install sqlite3)" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }

measure() {
  local n="$1"
  "$drv" generate "$work/gitea-$n.db" "$n"
  cp "$work/gitea-$n.db" "$work/ref-$n.db"
  sync
  local t0 t1
  t0="$(now)"
  sqlite3 "$work/ref-$n.db" "BEGIN; UPDATE secret SET data = lower(hex(randomblob(length(data)/2))); COMMIT;"
  t1="$(now)"
  ref="$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')"
  read -r ours rewritten rss <<<"$("$drv" run "$work/gitea-$n.db")"
  [[ "$rewritten" == "$n" ]] || { echo "rewrote $rewritten of $n values" >&2; exit 1; }
  printf '%8d rows: hovrel %.2f s, sqlite3 shell %.2f s, ratio %.2f, peak RSS %d KiB\n' \
    "$n" "$ours" "$ref" "$(awk -v a="$ours" -v b="$ref" 'BEGIN { print a / b }')" "$rss"
  eval "rss_$n=$rss"
}

small=$((rows / 10))
measure "$small"
measure "$rows"
small_rss="rss_$small"
big_rss="rss_$rows"
echo "peak RSS growth from $small to $rows rows: $(( (${!big_rss} - ${!small_rss}) / 1024 )) MiB (target <= 96)"
echo "target: ratio <= 3"
