#!/usr/bin/env bash
# SECRET_KEY re-encryption on each engine: SQLite, and the PostgreSQL 15 and
# MariaDB 10.11 servers the test kit starts. Each engine gets two identical
# databases of Gitea's shape whose table for SITE (secret: Actions secrets,
# the generic scheme; two_factor: 2FA seeds, the two-factor scheme) holds
# ROWS values under the old key, the other tables empty. Classify plus
# Reencrypt rewrites one; one bare UPDATE of the same column, in one
# transaction through the engine's own shell (sqlite3, psql, mariadb),
# writes into every row of the other the same values encrypted under the new
# key beforehand (loaded into a temporary table, joined on the primary
# key). The re-encrypted database is then read once more by the census the
# key gate takes before a change of key (every value under three keys).
# Each size runs ROUNDS times, which one goes first alternating; times and
# ratios are medians. Also the peak RSS of the re-encrypting process at
# ROWS and at a tenth of it: a report holds one small entry per value.
#
# Usage: bench/secretdb_bench.sh [BUILD_DIR] [ROWS] [ROUNDS] [ENGINES] [SITES]
#   e.g. bench/secretdb_bench.sh build 100000 3 "sqlite postgres mariadb" "secret two_factor"
# Needs the hovrel_secretdb_bench target (ninja -C BUILD_DIR
# hovrel_secretdb_bench), the sqlite3 shell, and the test kit's database
# servers (scripts/setup --tests). Not part of the test run.
set -euo pipefail
shopt -s inherit_errexit
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
rows="${2:-100000}"
rounds="${3:-3}"
engines="${4:-sqlite postgres mariadb}"
sites="${5:-secret two_factor}"
drv="$build/bench/hovrel_secretdb_bench"
[[ -x "$drv" ]] || { echo "missing $drv: build the hovrel_secretdb_bench target first" >&2; exit 1; }
for tool in sqlite3 psql mariadb; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup --tests)" >&2; exit 1; }
done
(( rounds >= 1 )) || { echo "ROUNDS must be at least 1" >&2; exit 1; }

small=$((rows / 10))
printf '%-9s %-11s %9s %10s %10s %7s %10s %7s %14s\n' \
  engine site rows "hovrel s" "UPDATE s" ratio "census s" ratio "peak RSS KiB"
summary=()
for engine in $engines; do
  for site in $sites; do
    declare -A rss=()
    for n in "$small" "$rows"; do
      read -r _ _ _ ours shell ratio census cratio kib <<<"$("$drv" measure "$engine" "$site" "$n" "$rounds")"
      printf '%-9s %-11s %9d %10.2f %10.2f %7.2f %10.2f %7.2f %14d\n' \
        "$engine" "$site" "$n" "$ours" "$shell" "$ratio" "$census" "$cratio" "$kib"
      rss[$n]=$kib
    done
    summary+=("$(printf '%-9s %-11s peak RSS growth from %d to %d rows: %d MiB' "$engine" "$site" "$small" "$rows" \
      $(( (rss[$rows] - rss[$small]) / 1024 )))")
    unset rss
  done
done
printf '%s\n' "${summary[@]}"
echo "target: re-encryption ratio <= 2 on every engine at both sizes; peak RSS growth <= 96 MiB at 1000000 rows"
echo "load average when done: $(cut -d' ' -f1-3 /proc/loadavg)"
