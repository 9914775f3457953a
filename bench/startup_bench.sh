#!/usr/bin/env bash
# Start-up cost of the binary: CPU time (user + system) of `hovrel version`
# beside `git --version`, alternating run by run in the same session, as the
# median over RUNS runs of each, and their ratio. Also lists the shared
# libraries the binary loads before main.
# Usage: bench/startup_bench.sh [BUILD_DIR] [RUNS]
# Needs the hovrel and hovrel_startup_bench targets
# (ninja -C BUILD_DIR hovrel hovrel_startup_bench).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
runs="${2:-300}"
bin="$build/cmd/hovrel/hovrel"
drv="$build/bench/hovrel_startup_bench"
for f in "$bin" "$drv"; do
  [[ -x "$f" ]] || { echo "missing $f: build the hovrel and hovrel_startup_bench targets first" >&2; exit 1; }
done
command -v git >/dev/null || { echo "git is not installed" >&2; exit 1; }

echo "$("$bin" version)"
echo "$(git --version)"
echo "shared libraries loaded at start-up: $(ldd "$bin" | grep -vc 'linux-vdso')"
echo "runs: $runs of each, alternating"

"$drv" "$runs" "$bin" version -- git --version | awk -v runs="$runs" '
  function median(v, n,   i, j, t) {
    for (i = 2; i <= n; i++) { t = v[i]; for (j = i - 1; j > 0 && v[j] > t; j--) v[j + 1] = v[j]; v[j + 1] = t }
    return (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  { a[NR] = $1; b[NR] = $2 }
  END {
    if (NR != runs) { print "incomplete: " NR " runs" > "/dev/stderr"; exit 1 }
    ma = median(a, NR); mb = median(b, NR)
    printf "%-16s %10s\n", "CPU median", "ms"
    printf "%-16s %10.2f\n", "hovrel version", ma / 1000
    printf "%-16s %10.2f\n", "git --version", mb / 1000
    printf "ratio            %10.2fx\n", ma / mb
  }'
