#!/usr/bin/env bash
# A progress screen at 100x30 fed 100,000 log events of 80 characters: per-event
# update and per-frame view time at 100,000 lines against 1,000 lines in the
# same run (bound 1.2x), and resident memory per byte of log text (bound 4).
# Usage: bench/tui_progress_bench.sh [BUILD_DIR] [EVENTS]
# Needs the hovrel_tui_progress_bench target (ninja -C BUILD_DIR hovrel_tui_progress_bench).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
drv="$build/bench/hovrel_tui_progress_bench"
[[ -x "$drv" ]] || { echo "missing $drv: build the hovrel_tui_progress_bench target first" >&2; exit 1; }
exec "$drv" "${2:-100000}"
