#!/usr/bin/env bash
# Builds every fuzz target (fuzz/*.cpp) in a build tree of its own and runs
# each under AFL++ for SECONDS (default 600), then reports per target the
# seconds run, executions, crashes, hangs and peak memory. Exits non-zero on
# any crash, any hang over 1 s, memory over 256 MiB, or a run that failed.
#
#   fuzz/run.sh [SECONDS]
#   HOVREL_FUZZ_JOBS=N        targets fuzzed at once (default 1)
#   HOVREL_FUZZ_TARGETS="a b" only these targets
#   HOVREL_FUZZ_BUILD_DIR=dir build tree (default build-fuzz)
#
# On demand only: CI never builds or runs these.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-600}"
jobs="${HOVREL_FUZZ_JOBS:-1}"
build="${HOVREL_FUZZ_BUILD_DIR:-$root/build-fuzz}"
limit_kib=$((256 * 1024))
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ && "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: fuzz/run.sh [SECONDS]  (HOVREL_FUZZ_JOBS a positive number)" >&2
  exit 2
fi

# What the build needs, then the fuzzer itself, the way scripts/setup does it.
"$root/scripts/setup"
if ! command -v afl-fuzz >/dev/null; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "fuzz: afl-fuzz is missing — run as root or install it with apt-get install afl++" >&2
    exit 1
  fi
  echo "fuzz: installing afl++" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  apt-get install -y -qq --no-install-recommends afl++ >/dev/null
fi

if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DHOVREL_DEBUG_INFO=lines -DHOVREL_FUZZ=ON >/dev/null
fi
ninja -C "$build" --quiet -j "$(nproc)" hovrel_fuzz_targets

if [[ -n "${HOVREL_FUZZ_TARGETS:-}" ]]; then
  read -r -a targets <<<"$HOVREL_FUZZ_TARGETS"
else
  targets=()
  for src in "$root"/fuzz/*.cpp; do
    name="$(basename "$src" .cpp)"
    [[ "$name" == coverage ]] || targets+=("$name")
  done
fi

out="$build/fuzz-out"
for t in "${targets[@]}"; do rm -rf "${out:?}/$t"; done
mkdir -p "$out"

export AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_UI=1 AFL_NO_AFFINITY=1
export AFL_MAP_SIZE=65536
# A single allocation beyond the bound fails at once; the engine's watchdog
# catches a resident set beyond it (fuzz/coverage.cpp). A small quarantine
# keeps a child that runs many inputs well below the bound.
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0:max_allocation_size_mb=256:allocator_may_return_null=0:quarantine_size_mb=16
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1:symbolize=0

fuzz_one() {
  local t="$1" bin="$build/fuzz/fuzz_$1" dir="$out/$1"
  mkdir -p "$dir/tmp"
  # -V stops fuzzing after the time; the timeout is a backstop for a stuck start.
  TMPDIR="$dir/tmp" timeout --kill-after=30 $((seconds + 300)) \
    afl-fuzz -i "$root/fuzz/corpus/$t" -o "$dir/afl" -t 1000 -m none -V "$seconds" -- "$bin" @@ \
    >"$dir/afl.log" 2>&1 || echo $? >"$dir/failed"
  # Peak memory: every input the fuzzer kept, each in a process of its own.
  TMPDIR="$dir/tmp" "$bin" --peak "$root/fuzz/corpus/$t" "$dir/afl/default/queue" \
    >"$dir/peak.log" 2>&1 || true
}

running=0
for t in "${targets[@]}"; do
  [[ -x "$build/fuzz/fuzz_$t" ]] || { echo "fuzz: no target $t" >&2; exit 2; }
  fuzz_one "$t" &
  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

stat_of() { awk -F' *: *' -v k="$2" '$1 == k { print $2 }' "$1" 2>/dev/null; }

bad=0
printf '%-22s %8s %12s %8s %6s %10s  %s\n' target seconds executions crashes hangs peak_MiB status
for t in "${targets[@]}"; do
  dir="$out/$t"
  stats="$dir/afl/default/fuzzer_stats"
  run="$(stat_of "$stats" run_time)"
  execs="$(stat_of "$stats" execs_done)"
  crashes="$(stat_of "$stats" saved_crashes)"
  hangs="$(stat_of "$stats" saved_hangs)"
  peak="$(sed -n 's/.*peak-rss-kib \([0-9]*\).*/\1/p' "$dir/peak.log" 2>/dev/null)"
  status=ok
  if [[ -f "$dir/failed" || -z "$execs" ]]; then
    status="afl-fuzz failed: see $dir/afl.log"
  elif ((crashes > 0 || hangs > 0)); then
    status="findings in $dir/afl/default/{crashes,hangs}"
  elif [[ -z "$peak" ]] || ((peak > limit_kib)) || grep -q ' failed [1-9]' "$dir/peak.log"; then
    status="memory or replay failure: see $dir/peak.log"
  fi
  [[ "$status" == ok ]] || bad=1
  printf '%-22s %8s %12s %8s %6s %10s  %s\n' "$t" "${run:--}" "${execs:--}" "${crashes:--}" "${hangs:--}" \
    "$([[ -n "$peak" ]] && awk -v k="$peak" 'BEGIN { printf "%.1f", k / 1024 }' || echo -)" "$status"
done
exit "$bad"
