#!/usr/bin/env bash
# Verified download of a large artefact from the loopback server, beside
# `curl -o f && sha256sum f` on the same file in the same run. Rounds
# alternate between the two; the best round of each is compared, which keeps
# a busy machine's noise out of the ratio.
# Usage: bench/download_bench.sh [BUILD_DIR] [MIB] [ROUNDS]
# Needs the hovrel_download_bench target (ninja -C BUILD_DIR hovrel_download_bench).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
mib="${2:-200}"
rounds="${3:-5}"
drv="$build/bench/hovrel_download_bench"
[[ -x "$drv" ]] || { echo "missing $drv: build the hovrel_download_bench target first" >&2; exit 1; }

work="$(mktemp -d)"
server=""
cleanup() {
  if [[ -n "$server" ]]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

sha="$("$drv" prepare "$work" "$mib")"
"$drv" serve "$work/artefact" >"$work/url" &
server=$!
until [[ -s "$work/url" ]]; do sleep 0.05; done
url="$(cat "$work/url")"
mkdir "$work/out"
bytes=$((mib << 20))
echo "artefact: $mib MiB from $url, sha256 $sha"

best_curl=999999 best_fetch=999999 best_plain=999999 rss=0 base=0
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a < b) ? a : b }'; }
for ((i = 1; i <= rounds; i++)); do
  start=$(date +%s.%N)
  curl -sS -o "$work/out/f" "$url"
  got=$(sha256sum "$work/out/f" | cut -d' ' -f1)
  end=$(date +%s.%N)
  [[ "$got" == "$sha" ]] || { echo "curl pipeline: digest mismatch" >&2; exit 1; }
  rm -f "$work/out/f"
  t_curl=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }')

  read -r t_fetch _ kb before < <("$drv" fetch "$url" "$sha" "$work/artefact.sig" "$work/key.asc" "$work/out")
  read -r t_plain _ _ < <("$drv" fetch "$url" - - "$work/key.asc" "$work/out")
  printf "round %d: curl+sha256sum %.3f s | Fetch sha256+signature %.3f s | Fetch unchecked %.3f s\n" \
    "$i" "$t_curl" "$t_fetch" "$t_plain"
  best_curl=$(min "$best_curl" "$t_curl")
  best_fetch=$(min "$best_fetch" "$t_fetch")
  best_plain=$(min "$best_plain" "$t_plain")
  if (( kb > rss )); then rss=$kb base=$before; fi
done
awk -v c="$best_curl" -v f="$best_fetch" -v p="$best_plain" -v b="$bytes" -v r="$rss" -v s="$base" 'BEGIN {
  printf "best: curl -o f && sha256sum f   %.3f s  %6.0f MB/s\n", c, b / 1e6 / c
  printf "best: Fetch, sha256 + signature  %.3f s  %6.0f MB/s  (%.2fx the curl pipeline)\n", f, b / 1e6 / f, c / f
  printf "best: Fetch, no checks           %.3f s  %6.0f MB/s\n", p, b / 1e6 / p
  printf "peak RSS of the verified Fetch:  %.1f MB (%.1f MB before it started)\n", r / 1024, s / 1024
}'
