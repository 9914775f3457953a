#!/usr/bin/env bash
# bash -n over every shell script below a source tree: each *.sh (the
# end-to-end scenarios, which lib.sh sources, among them) and each executable
# whose first line names sh or bash. A scenario sourced with a syntax error
# part-way stops there without any check failing; this catches it before a
# run. Build trees (a directory holding CMakeCache.txt) and .git are skipped.
#
#   bash cmake/shell_syntax.sh SOURCE_DIR
set -u
root="${1:?usage: shell_syntax.sh SOURCE_DIR}"
checked=0 failures=0 report=
while IFS= read -r -d '' f; do
  if [[ $f != *.sh ]]; then
    [[ -x $f ]] && head -n1 "$f" | grep -qE '^#!.*[/ ](ba)?sh([[:space:]]|$)' || continue
  fi
  checked=$((checked + 1))
  # bash -n reports some errors (a malformed [[ ]]) and still exits 0.
  if ! report="$(bash -n "$f" 2>&1)" || [[ -n $report ]]; then
    printf 'FAIL: %s\n%s\n' "$f" "$report"
    failures=$((failures + 1))
  fi
done < <(find "$root" -type d \( -name .git -o -exec test -e '{}/CMakeCache.txt' \; \) -prune -o -type f -print0)
((checked > 0)) || { echo "FAIL: no shell script found below $root"; exit 1; }
echo "$checked scripts checked, $failures with errors"
((failures == 0))
