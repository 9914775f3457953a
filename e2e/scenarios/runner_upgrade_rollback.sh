# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $err...
# A registered, running runner upgraded to a release whose daemon exits at
# once is put back: the previous executable at 0755, the unit running again.
# Without --yes nothing happens; a good release then upgrades in place and
# keeps the registration.

start_release_host 1.24.0 runner-2.3.0 runner-2.2.0/broken runner-2.1.0
install_gitea 1.24.0

hovrel runner install --executor host --yes --to v2.1.0
expect_status 0
printf 'tok-20-upgrade\n' >"$E/control/runner-tokens"
printf 'tok-20-upgrade\n' >"$E/token"
hovrel runner register --instance http://127.0.0.1:3000 --token-file "$E/token" --yes
expect_status 0
expect_unit gitea-runner.service ActiveState active
registration="$(sha256sum /var/lib/gitea-runner/.runner)"
unit="$(sha256sum /etc/systemd/system/gitea-runner.service)"

host_state >"$E/before"
hovrel runner upgrade --to v2.2.0
expect_status 1
expect_stderr 'error: hovrel runner upgrade is destructive; pass --yes to proceed'
[[ ! -s $out ]] || fail "output without --yes: $(cat "$out")"
expect_host_unchanged "$E/before"

# The runner's daemon says so in its journal each time it comes up.
runner_journal="$E/logs/journal/gitea-runner.service.log"
ups_before=$(grep -c 'fake gitea-runner 2.1.0: daemon up' "$runner_journal")
hovrel runner upgrade --to v2.2.0 --yes
expect_status 1
expect_stderr 'error: core: runner health check failed: core: gitea-runner.service is not active after 3s'
expect_stdout <<'OUT'
==> resolve version
    target gitea-runner v2.2.0
    done in *
==> preflight
    upgrade target installed at /usr/local/bin/gitea-runner (unit gitea-runner.service, was-active=true)
    done in *
==> download
    done in *
==> snapshot
    snapshot saved to /var/lib/hovrel/*
    done in *
==> stop
    done in *
==> swap
    done in *
==> start
    done in *
==> health check
    warning: runner upgrade failed — rolling back to the previous binary
OUT
[[ $(/usr/local/bin/gitea-runner --version) == 'gitea-runner version v2.1.0' ]] ||
  fail "the executable after the rollback: $(/usr/local/bin/gitea-runner --version 2>&1)"
expect_path /usr/local/bin/gitea-runner 755 root root
leftovers="$(find /usr/local/bin "$E/tmp" -name 'hovrel-download-*')"
[[ -z $leftovers ]] || fail "temporary downloads left behind: $leftovers"
# Back once the previous daemon says it is up, which the broken one never
# does; it then stays up until it is stopped.
wait_for 30 eval '(($(grep -c "fake gitea-runner 2.1.0: daemon up" "$runner_journal") > ups_before))' ||
  fail "the previous runner never came up again: $(unit_prop gitea-runner.service ActiveState)"
expect_unit gitea-runner.service ActiveState active
[[ $(sha256sum /var/lib/gitea-runner/.runner) == "$registration" ]] || fail ".runner changed"
[[ $(sha256sum /etc/systemd/system/gitea-runner.service) == "$unit" ]] || fail "the unit changed"

hovrel runner upgrade --yes --to v2.3.0
expect_status 0
expect_no_stderr
[[ $(tail -n1 "$out") == 'Runner upgraded to v2.3.0' ]] || fail "summary: $(tail -n1 "$out")"
[[ $(/usr/local/bin/gitea-runner --version) == 'gitea-runner version v2.3.0' ]] ||
  fail "the executable after the upgrade: $(/usr/local/bin/gitea-runner --version 2>&1)"
expect_path /usr/local/bin/gitea-runner 755 root root
expect_unit gitea-runner.service ActiveState active
[[ $(sha256sum /var/lib/gitea-runner/.runner) == "$registration" ]] || fail ".runner changed"
[[ $(sha256sum /etc/systemd/system/gitea-runner.service) == "$unit" ]] || fail "the unit changed"
