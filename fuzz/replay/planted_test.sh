#!/usr/bin/env bash
# The replay driver fails on every fault it is there to catch, names the
# input, and still replays the inputs after it.
#   planted_test.sh PLANTED-TARGET
set -uo pipefail
bin="$1"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
bad=0

# expect NAME STATUS TEXT INPUT...: the driver over a folder of the inputs
# (each "name=content") exits with STATUS and prints a line holding TEXT ({}
# is the folder).
expect() {
  local name="$1" want_status="$2" want_line="$3" status
  shift 3
  mkdir "$dir/$name"
  for spec in "$@"; do printf '%s' "${spec#*=}" >"$dir/$name/${spec%%=*}"; done
  "$bin" "$dir/$name" >"$dir/$name.out" 2>&1
  status=$?
  if [[ $status -ne $want_status ]] || ! grep -qF "${want_line//\{\}/$dir/$name}" "$dir/$name.out"; then
    echo "$name: want status $want_status and a line holding \"${want_line//\{\}/$dir/$name}\"; got status $status:"
    cat "$dir/$name.out"
    bad=1
  fi
}

expect clean 0 "2 inputs replayed, 0 failed;" a=fine b=
expect crash 1 "FAIL {}/b: killed by signal 11 (Segmentation fault)" a=fine b=segv c=fine
expect crash_counted 1 "3 inputs replayed, 1 failed;" a=fine b=segv c=fine
expect abort 1 "FAIL {}/a: killed by signal 6 (Aborted)" a=abort
expect exception 1 "FAIL {}/a: uncaught exception" a=throw
expect exception_named 1 "uncaught exception: planted" a=throw
expect hang 1 "FAIL {}/a: more than 1 s of processor time (hang)" a=spin
expect nothing 1 "no inputs in {}: a replay of nothing proves nothing"
exit $bad
