#!/usr/bin/env bash
# SECRET_KEY re-encryption on each engine: SQLite, and the PostgreSQL 15 and
# MariaDB 10.11 servers the test kit starts. Each engine gets two identical
# databases of Gitea's shape whose "secret" table holds ROWS values under the
# old key (the other tables empty): Classify plus Reencrypt rewrites one,
# and one bare UPDATE in one transaction through the engine's own shell
# (sqlite3, psql, mariadb) writes a new random value of the same length into
# every row of the other. Each size runs ROUNDS times, which one goes first
# alternating; times and ratios are medians. Also the peak RSS of the
# re-encrypting process at ROWS and at a tenth of it: a report holds one
# small entry per value.
# Usage: bench/secretdb_bench.sh [BUILD_DIR] [ROWS] [ROUNDS] [ENGINES]
#   e.g. bench/secretdb_bench.sh build 1000000 3 "sqlite postgres mariadb"
# Needs the hovrel_secretdb_bench target (ninja -C BUILD_DIR
# hovrel_secretdb_bench), the sqlite3 shell, and the test kit's database
# servers (scripts/setup --tests).
set -euo pipefail
shopt -s inherit_errexit
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
rows="${2:-1000000}"
rounds="${3:-1}"
engines="${4:-sqlite postgres mariadb}"
drv="$build/bench/hovrel_secretdb_bench"
[[ -x "$drv" ]] || { echo "missing $drv: build the hovrel_secretdb_bench target first" >&2; exit 1; }
for tool in sqlite3 psql mariadb; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup --tests)" >&2; exit 1; }
done
(( rounds >= 1 )) || { echo "ROUNDS must be at least 1" >&2; exit 1; }

small=$((rows / 10))
printf '%-9s %9s %10s %10s %7s %14s\n' engine rows "hovrel s" "shell s" ratio "peak RSS KiB"
summary=()
for engine in $engines; do
  declare -A rss=()
  for n in "$small" "$rows"; do
    read -r _ _ ours shell ratio kib <<<"$("$drv" measure "$engine" "$n" "$rounds")"
    printf '%-9s %9d %10.2f %10.2f %7.2f %14d\n' "$engine" "$n" "$ours" "$shell" "$ratio" "$kib"
    rss[$n]=$kib
  done
  summary+=("$(printf '%-9s peak RSS growth from %d to %d rows: %d MiB' "$engine" "$small" "$rows" \
    $(( (rss[$rows] - rss[$small]) / 1024 )))")
  unset rss
done
printf '%s\n' "${summary[@]}"
echo "target: ratio <= 2 on every engine at both sizes; peak RSS growth <= 96 MiB"
echo "load average when done: $(cut -d' ' -f1-3 /proc/loadavg)"
