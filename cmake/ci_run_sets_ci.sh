#!/usr/bin/env bash
# Runs CI's entry point (.ci/run, copied into a scratch tree) with CI unset,
# and with CI set otherwise, in front of a stand-in for the test script that
# prints what it was handed: the suite must always start under CI=true, or
# every fail-closed rule would turn into a skip on a host that leaves CI out.
#   ci_run_sets_ci.sh <source root>
set -euo pipefail
src=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/.ci" "$scratch/scripts"
cp "$src/.ci/run" "$scratch/.ci/run"
printf '#!/usr/bin/env bash\nprintf "CI=%%s\\n" "${CI-<unset>}"\n' >"$scratch/scripts/test"
fail=0
for given in "<unset>" "" "1" "false"; do
  if [[ $given == "<unset>" ]]; then
    got=$(env -u CI bash "$scratch/.ci/run" </dev/null)
  else
    got=$(env CI="$given" bash "$scratch/.ci/run" </dev/null)
  fi
  if [[ $got != "CI=true" ]]; then
    echo "FAIL: .ci/run with CI=$given hands the tests \"$got\", want \"CI=true\""
    fail=1
  fi
done
[[ $fail == 0 ]] && echo "ok: .ci/run starts the tests under CI=true whatever CI was"
exit $fail
