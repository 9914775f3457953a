#!/usr/bin/env bash
# A verified release download (the artefact, with its ".sha256" and ".asc"
# fetched while it transfers, and its digest and signature checked) from the
# loopback HTTPS server, side by side
# in the same run with the shell's way of doing the same (curl -o, sha256sum,
# gpgv) and with a plain `curl -o` of the artefact, nothing checked. Each round
# runs all three, in an order that rotates from round to round; every ratio is
# the median of the per-round ratios, which keeps a busy machine's drift out
# of it. Peak RSS is the fetching process's own, for each artefact size.
# Usage: bench/download_bench.sh [BUILD_DIR] [MIB[,MIB...]] [ROUNDS]
#   e.g. bench/download_bench.sh build 20,200,600 5
# Needs the hovrel_download_bench and hovrel_download_fetch targets
# (ninja -C BUILD_DIR hovrel_download_bench hovrel_download_fetch).
set -euo pipefail
shopt -s inherit_errexit  # a failed download inside $(...) must stop the run
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
sizes="${2:-200}"
rounds="${3:-5}"
drv="$build/bench/hovrel_download_bench"
fetcher="$build/bench/hovrel_download_fetch"
for exe in "$drv" "$fetcher"; do
  [[ -x "$exe" ]] || { echo "missing $exe: build the ${exe##*/} target first" >&2; exit 1; }
done
for tool in curl sha256sum gpg gpgv; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
(( rounds >= 1 )) || { echo "ROUNDS must be at least 1" >&2; exit 1; }

work="$(mktemp -d)"
server=""
stop_server() {
  if [[ -n "$server" ]]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  server=""
}
cleanup() {
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT
export GNUPGHOME="$work/gnupg"
mkdir -m 700 "$GNUPGHOME"

now() { date +%s.%N; }
elapsed() { awk -v s="$1" -v e="$2" 'BEGIN { printf "%.3f", e - s }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Each prints its wall time in seconds; they run in subshells, so hovrel's
# memory figures go through a file.
run_hovrel() {
  local start end out
  start=$(now)
  out=$("$fetcher" "$url" "$dir/key.asc" "$dir/ca.pem" "$work/out")
  end=$(now)
  echo "$out" >>"$work/rss"
  rm -f "$work/out"/*
  elapsed "$start" "$end"
}
run_shell() {
  local start end
  start=$(now)
  (
    cd "$work/out"
    curl -sSf --cacert "$dir/ca.pem" -o artefact "$url" -o artefact.sha256 "$url.sha256" -o artefact.asc "$url.asc"
    sha256sum --quiet -c artefact.sha256
    gpgv --quiet --keyring "$dir/key.gpg" artefact.asc artefact 2>/dev/null
  ) || { echo "shell pipeline: check failed" >&2; exit 1; }
  end=$(now)
  rm -f "$work/out"/artefact*
  elapsed "$start" "$end"
}
run_plain() {
  local start end
  start=$(now)
  curl -sSf --cacert "$dir/ca.pem" -o "$work/out/artefact" "$url"
  end=$(now)
  rm -f "$work/out/artefact"
  elapsed "$start" "$end"
}

mkdir "$work/out"
echo "machine: $(nproc) CPUs,$(uptime | sed 's/.*,\( *load\)/\1/')"
for mib in ${sizes//,/ }; do
  dir="$work/$mib"
  mkdir "$dir"
  "$drv" prepare "$dir" "$mib"
  gpg --batch --quiet --dearmor -o "$dir/key.gpg" <"$dir/key.asc"
  "$drv" serve "$dir" >"$dir/url" &
  server=$!
  until [[ -s "$dir/url" ]]; do sleep 0.05; done
  url="$(cat "$dir/url")"
  echo "artefact: $mib MiB from $url"

  : >"$work/rss"
  : >"$work/ratios_plain"
  : >"$work/ratios_shell"
  : >"$work/times"
  for ((i = 1; i <= rounds; i++)); do
    declare -A t=()
    order=(hovrel shell plain)
    for ((k = 0; k < 3; k++)); do
      which=${order[$(((i + k) % 3))]}
      t[$which]=$("run_$which")
    done
    printf "round %d: hovrel verified %s s | curl+sha256sum+gpgv %s s | plain curl -o %s s\n" \
      "$i" "${t[hovrel]}" "${t[shell]}" "${t[plain]}"
    echo "${t[hovrel]} ${t[shell]} ${t[plain]}" >>"$work/times"
    awk -v h="${t[hovrel]}" -v p="${t[plain]}" 'BEGIN { print h / p }' >>"$work/ratios_plain"
    awk -v h="${t[hovrel]}" -v s="${t[shell]}" 'BEGIN { print h / s }' >>"$work/ratios_shell"
    unset t
  done
  bytes=$((mib << 20))
  for col in 1 2 3; do cut -d' ' -f"$col" "$work/times" | median; done | paste -sd' ' >"$work/medians"
  read -r mh ms mp <"$work/medians"
  read -r _ _ peak_kb before_kb _ < <(sort -k3,3n "$work/rss" | tail -1)
  awk -v h="$mh" -v s="$ms" -v p="$mp" -v b="$bytes" \
    -v rp="$(median <"$work/ratios_plain")" -v rs="$(median <"$work/ratios_shell")" \
    -v r="$peak_kb" -v z="$before_kb" -v n="$rounds" -v m="$mib" 'BEGIN {
    printf "median of %d rounds, %d MiB:\n", n, m
    printf "  hovrel verified download      %.3f s  %5.0f MB/s\n", h, b / 1e6 / h
    printf "  curl -o + sha256sum + gpgv    %.3f s  %5.0f MB/s\n", s, b / 1e6 / s
    printf "  plain curl -o                 %.3f s  %5.0f MB/s\n", p, b / 1e6 / p
    printf "  hovrel / plain curl -o        %.2fx (median per-round ratio)\n", rp
    printf "  hovrel / shell pipeline       %.2fx (median per-round ratio)\n", rs
    printf "  peak RSS of hovrel            %.1f MB (%.1f MB before the download began)\n", r / 1024, z / 1024
  }'
  stop_server
  rm -rf "$dir"
done
