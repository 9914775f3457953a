# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# A re-encryption killed in its health check leaves its record: `doctor`
# reports it as a FAIL that did not finish. Then the lock is taken by
# something that is no re-encryption at all: a `runner install` held in its
# download (a command that may run while the record is there), or any
# process holding hovrel's lock file. The record has not changed and no
# re-encryption runs, so the doctor's verdict must not change either; it
# may not turn the unfinished run into an "in progress" warning.

need_tools flock

# rotation_host starts the release host itself: this one serves the
# runner's release too, held at its download.
real_start="$(declare -f start_release_host)"
# shellcheck disable=SC2218 # lib.sh defines it; it is stubbed below for rotation_host
start_release_host 1.24.0 runner-2.1.0:gate
start_release_host() { :; }
rotation_host
eval "$real_start"
record=/var/lib/hovrel/reencrypt-in-progress.json
fixed_data_volume

touch "$E/control/gitea-health-gate"
hovrel_bg secrets rotate SECRET_KEY --reencrypt --yes --template "$ROTATION_TEMPLATE"
wait_for 40 eval 'http_get 3000 /api/healthz 2>/dev/null | grep -qF "held until"' ||
  die "the re-encryption never reached its health check: $(cat "$out" "$err")"
grep -qF '"stage": "start + health check"' "$record" || die "the record: $(cat "$record")"
kill -KILL "$pid"
wait_hovrel "$pid"
[[ $status -eq 137 ]] || die "hovrel was not killed (status $status): $(cat "$out")"
rm -f "$E/control/gitea-health-gate"
touch "$E/control/gitea-health-release"
record_before="$(cat "$record")"

# Nothing runs: the record is a run that did not finish.
hovrel doctor --data-dir "$data"
expect_status 1
verdict="$(grep -F 'no unfinished SECRET_KEY re-encryption' "$out")"
[[ $verdict == *"FAIL:"* ]] || die "no FAIL for the record while nothing runs: $(cat "$out")"

# A runner install holds the lock, held in its download.
hovrel_bg runner install --executor host --yes --to v2.1.0
runner_pid=$pid runner_out=$out runner_err=$err
wait_for 30 test -e "$E/control/requested-2.1.0" ||
  die "the runner install never asked for its download: $(cat "$out" "$err")"
hovrel doctor --data-dir "$data"
[[ $(cat "$record") == "$record_before" ]] || fail "the record changed"
[[ $(grep -F 'no unfinished SECRET_KEY re-encryption' "$out") == "$verdict" ]] ||
  fail "while a runner install holds the lock, the unfinished re-encryption reads: $(grep -F 're-encryption' "$out")"
touch "$E/control/release-2.1.0"
wait_hovrel "$runner_pid" 60
out=$runner_out err=$runner_err
expect_status 0

# Any other holder of the lock file: an operator's `flock` around a script.
# shellcheck disable=SC2016 # expanded by the holder's own shell
flock -n /var/lib/hovrel/hovrel.lock sh -c 'echo $$ >"$0.tmp" && mv "$0.tmp" "$0" && exec sleep 120' "$E/out/flock-holder" &
flocker=$!
wait_for 10 test -s "$E/out/flock-holder" || die "flock did not take the lock"
hovrel doctor --data-dir "$data"
[[ $(grep -F 'no unfinished SECRET_KEY re-encryption' "$out") == "$verdict" ]] ||
  fail "while an unrelated process holds the lock file, the unfinished re-encryption reads: $(grep -F 're-encryption' "$out")"
kill "$(cat "$E/out/flock-holder")"
wait "$flocker" 2>/dev/null
