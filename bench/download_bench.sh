#!/usr/bin/env bash
# What an operator waits for in a Gitea install's "download" stage, against
# a plain `curl -o` of the same executable, over loopback HTTPS. Each round
# builds a fresh sandboxed host (the end-to-end sandbox, e2e/lib.sh: the real
# `hovrel` binary, Gitea's release host on 127.0.0.1:443 with a CA in the
# host's bundle) and times there, in an order that turns from round to round
# (bench/download_stage.sh):
#   - the "download" stage of `hovrel gitea install --yes`, from its stage
#     line to its "done in" as they reach a reader of hovrel's output (and
#     the stage's own "done in" figure);
#   - the fetcher alone (hovrel_download_fetch: the executable with its
#     ".sha256" and ".asc" fetched while it transfers, both checked), as a
#     process of its own;
#   - a plain `curl -o`, nothing checked;
#   - the shell's way of a verified download (curl -o, sha256sum, gpgv).
# Every ratio is the median of the per-round ratios, which keeps a busy
# machine's drift out of it. Peak RSS: hovrel's own at the end of the stage,
# and the fetcher's.
# Usage: bench/download_bench.sh [BUILD_DIR] [MIB[,MIB...]] [ROUNDS] [latest|version]
#   e.g. bench/download_bench.sh build 20,200 7
#   "version" installs with --to (no release listing before the stage).
# Needs root (the sandbox is made of Linux namespaces), curl, sha256sum,
# gpg and gpgv, and a built tree (scripts/build builds every target used).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
sizes="${2:-200}"
rounds="${3:-5}"
install="${4:-latest}"
fetcher="$build/bench/hovrel_download_fetch"
for exe in "$fetcher" "$build/e2e/hovrel_e2e_bin" "$build/e2e/hovrel_e2e_releasehost"; do
  [[ -x "$exe" ]] || { echo "missing $exe: build the tree first (scripts/build)" >&2; exit 1; }
done
for tool in curl sha256sum gpg gpgv; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
[[ $(id -u) -eq 0 ]] || { echo "the sandbox needs root" >&2; exit 1; }
(( rounds >= 1 )) || { echo "ROUNDS must be at least 1" >&2; exit 1; }
[[ $install == latest || $install == version ]] || { echo "the install form is latest or version" >&2; exit 1; }

export HOVREL_E2E_BIN="$build/e2e/hovrel_e2e_bin"
export HOVREL_E2E_SYSTEMD="$build/e2e/hovrel_e2e_systemd"
export HOVREL_E2E_RELEASEHOST="$build/e2e/hovrel_e2e_releasehost"
export HOVREL_E2E_KEYS="$build/e2e/keys"
export HOVREL_E2E_BIN_V99="$build/e2e/hovrel_e2e_bin_v99"
export HOVREL_E2E_SECRETDB="$build/e2e/hovrel_e2e_secretdb"
export HOVREL_E2E_EXTRA_BIN="$fetcher"
# The syscall audit traces every run of the binary: not what an operator sees.
export HOVREL_E2E_AUDIT=0
export BENCH_INSTALL="$install"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# field NAME: the value of NAME=... from every RESULT line.
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" "$work/results"; }
ratio() { paste -d' ' <(field "$1") <(field "$2") | awk '{ print $1 / $2 }' | median; }

echo "machine: $(nproc) CPUs,$(uptime | sed 's/.*,\( *load\)/\1/')"
for mib in ${sizes//,/ }; do
  : >"$work/results"
  for ((i = 1; i <= rounds; i++)); do
    if ! BENCH_MIB="$mib" BENCH_ROUND="$i" bash "$root/e2e/run.sh" "$root/bench/download_stage.sh" \
      >"$work/round.log" 2>&1; then
      cat "$work/round.log" >&2
      exit 1
    fi
    line=$(grep '^RESULT ' "$work/round.log") || { cat "$work/round.log" >&2; exit 1; }
    echo "$line" >>"$work/results"
    echo "round $i: ${line#RESULT }"
  done
  bytes=$((mib << 20))
  awk -v b="$bytes" -v n="$rounds" -v m="$mib" -v form="$install" \
    -v stage="$(field stage | median)" -v donein="$(field done_in | median)" \
    -v fetch="$(field fetch | median)" -v plain="$(field plain | median)" -v shell="$(field shell | median)" \
    -v rs="$(ratio stage plain)" -v rd="$(ratio done_in plain)" -v rf="$(ratio fetch plain)" \
    -v rss="$(ratio stage shell)" \
    -v hwm="$(field stage_hwm_kb | sort -g | tail -1)" -v frss="$(field fetch_rss_kb | sort -g | tail -1)" \
    -v fbase="$(field fetch_base_kb | sort -g | tail -1)" 'BEGIN {
    printf "median of %d rounds, %d MiB, gitea install --yes%s:\n", n, m, form == "version" ? " --to VERSION" : ""
    printf "  hovrel \"download\" stage (stage line to done in)  %.3f s  %5.0f MB/s  (its done in: %.3f s)\n", stage, b / 1e6 / stage, donein
    printf "  hovrel fetcher alone (process)                   %.3f s  %5.0f MB/s\n", fetch, b / 1e6 / fetch
    printf "  curl -o + sha256sum + gpgv                       %.3f s  %5.0f MB/s\n", shell, b / 1e6 / shell
    printf "  plain curl -o                                    %.3f s  %5.0f MB/s\n", plain, b / 1e6 / plain
    printf "  stage / plain curl -o       %.2fx (done in: %.2fx; median per-round ratios)\n", rs, rd
    printf "  fetcher / plain curl -o     %.2fx\n", rf
    printf "  stage / shell pipeline      %.2fx\n", rss
    printf "  peak RSS of hovrel at the end of the stage  %.1f MB (highest of the rounds)\n", hwm / 1024
    printf "  peak RSS of the fetcher                     %.1f MB (%.1f MB before the download began)\n", frss / 1024, fbase / 1024
  }'
done
