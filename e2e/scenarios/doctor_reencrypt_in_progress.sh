# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# `doctor` while `secrets rotate SECRET_KEY --reencrypt` is held in its
# health check (its record in /var/lib/hovrel, the host-wide lock its own):
# a re-encryption that is running is no blocker, and the doctor changes
# nothing. `doctor --fix --yes` fails at once on the lock and changes
# nothing. Released, the re-encryption finishes on its own.

rotation_host
record=/var/lib/hovrel/reencrypt-in-progress.json
fixed_data_volume

# The Gitea the re-encryption starts on the new key stays unhealthy until
# released; the run waits for it (a minute at most) with its record kept.
touch "$E/control/gitea-health-gate"
hovrel_bg secrets rotate SECRET_KEY --reencrypt --yes --template "$ROTATION_TEMPLATE"
reencrypt_pid=$pid reencrypt_out=$out reencrypt_err=$err
wait_for 40 eval 'http_get 3000 /api/healthz 2>/dev/null | grep -qF "held until"' ||
  die "the re-encryption never reached its health check: $(cat "$out" "$err")"
grep -qF '"stage": "start + health check"' "$record" || fail "the record: $(cat "$record")"

before="$E/out/before-doctor"
host_state >"$before"
# The re-encryption in progress may be reported, as a warning or a note,
# but not as a failure.
hovrel doctor --data-dir "$data"
expect_status 0
expect_no_stderr
grep -F -e 'FAIL:' -e 'did not finish' "$out" && fail "the running re-encryption reported as a failure"
[[ $(tail -n 1 "$out") == "doctor: "*" pass, "*" warn, 0 fail, "*" skip" ]] || fail "last line: $(tail -n 1 "$out")"
expect_host_unchanged "$before"

expect_refused_on_lock "$before" doctor --fix --yes --data-dir "$data"
kill -0 "$reencrypt_pid" 2>/dev/null || fail "the re-encryption ended while the doctor ran"

touch "$E/control/gitea-health-release"
wait_hovrel "$reencrypt_pid" 60
out=$reencrypt_out err=$reencrypt_err
expect_status 0
expect_no_stderr
expect_absent "$record"
expect_secrets_agree
[[ $(ini_value /etc/gitea/app.ini security SECRET_KEY) != "$GITEA_BUILTIN_KEY" ]] || fail "the key was not rotated"
expect_gitea_serving 1.24.0
