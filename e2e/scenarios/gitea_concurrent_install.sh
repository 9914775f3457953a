# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# Two installs at once: while the first holds the host-wide lock (its
# download is held back by the release host), the second fails at once on
# the lock and changes nothing; the first then completes.

start_release_host 1.24.0:gate

hovrel_bg gitea install --yes --to v1.24.0
first_pid=$pid first_out=$out
wait_for 60 test -e "$E/control/requested-1.24.0" || die "the first install never reached the download"

# Bounded, so a second install that waits for the lock fails the scenario
# instead of hanging it.
hovrel_bg gitea install --yes --to v1.24.0
wait_hovrel "$pid" 30
expect_status 1
expect_stderr "error: core: acquiring lock: state: another hovrel operation is already in progress"
[[ ! -s $out ]] || fail "the refused install printed: $(cat "$out")"
kill -0 "$first_pid" 2>/dev/null || fail "the first install ended before the second was refused"

touch "$E/control/release-1.24.0"
wait_hovrel "$first_pid" 120
out=$first_out
expect_status 0
grep -qx 'Gitea v1.24.0 installed' "$out" || fail "the first install did not finish: $(tail -n 3 "$out")"
expect_unit gitea.service ActiveState active
expect_gitea_serving 1.24.0
