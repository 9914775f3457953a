# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $err...
# A runner set up by hand keeps its executable and work directory in its own
# account's home. Nothing the account can change ever runs as root: not
# across adopt, register, install, upgrade and reconfigure, nor the
# dashboard's look. The download of an upgrade, swapped for a link by the
# account, is never put in place; a work directory swapped for a link is
# never handed over; the audit finds root acting through none of its names.

start_release_host 1.24.0 runner-2.1.0 runner-2.2.0 runner-2.3.0:gate
install_gitea 1.24.0
handmade_runner 2.0.3
printf 'tok-40-hand-a\ntok-40-hand-b\n' >"$E/control/runner-tokens"

# The dry run only looks: the executable's version comes from a run as act_runner.
hovrel runner adopt
expect_status 0
expect_no_stderr
grep -qF '    ok: gitea-runner.service was not written by hovrel' "$out" || fail "adopt's plan: $(cat "$out")"

hovrel runner register --instance http://127.0.0.1:3000 --token tok-40-hand-a --yes
expect_status 0
expect_no_stderr
expect_path /var/lib/act/work/.runner 640 act_runner act_runner
expect_path /var/lib/act/work/config.yaml 640 act_runner act_runner
expect_unit gitea-runner.service ActiveState active
registered="$(python3 -c 'import json,sys; e=json.loads(open(sys.argv[1]).read().splitlines()[-1]); print(e["cwd"], e["uid"])' "$E/logs/runner-register.log")"
[[ $registered == "/var/lib/act/work $(id -u act_runner)" ]] || fail "register ran as: $registered"

# Install over it: the download is made in the account's bin directory by
# descriptor, and the executable put there is root's, 0755.
hovrel runner install --executor host --yes --to v2.1.0
expect_status 0
expect_no_stderr
expect_path /var/lib/act/bin/act_runner 755 root root
expect_path /var/lib/act/bin 755 act_runner act_runner
expect_path /var/lib/act/work 755 act_runner act_runner
[[ $(as_account act_runner /var/lib/act/bin/act_runner --version) == 'gitea-runner version v2.1.0' ]] || fail "the installed executable"

hovrel runner upgrade --to v2.2.0 --yes
expect_status 0
expect_no_stderr
[[ $(tail -n1 "$out") == 'Runner upgraded to v2.2.0' ]] || fail "upgrade summary: $(tail -n1 "$out")"
expect_path /var/lib/act/bin/act_runner 755 root root
expect_unit gitea-runner.service ActiveState active

hovrel runner reconfigure --executor host --instance http://127.0.0.1:3000 --token tok-40-hand-b \
  --data-dir /var/lib/act/work --binary /var/lib/act/bin/act_runner --yes
expect_status 0
expect_no_stderr
expect_unit gitea-runner.service ActiveState active

hovrel runner adopt --yes
expect_status 0
expect_no_stderr

# The account swaps the next download for a link to a file of root's while
# it is fetched: the upgrade fails, and nothing is done through the link.
printf 'root:only\n' >/etc/hovrel-e2e-victim
chmod 0600 /etc/hovrel-e2e-victim
victim="$(stat -c '%a %U:%G' /etc/hovrel-e2e-victim) $(sha256sum </etc/hovrel-e2e-victim)"
hovrel_bg runner upgrade --to v2.3.0 --yes
upgrading=$pid
wait_for 30 test -e "$E/control/requested-2.3.0" || die "the upgrade never asked for its download"
as_account act_runner sh -c 'cd /var/lib/act/bin && for f in hovrel-download-*; do
  mv "$f" "$f.taken" && ln -s /etc/hovrel-e2e-victim "$f"; done' || die "the account could not swap the download"
touch "$E/control/release-2.3.0"
wait_hovrel "$upgrading"
expect_status 1
expect_stderr 'error: core: swapping the runner binary: rename /var/lib/act/bin/hovrel-download-* /var/lib/act/bin/act_runner: /var/lib/act/bin/hovrel-download-* is no longer the file hovrel created'
[[ "$(stat -c '%a %U:%G' /etc/hovrel-e2e-victim) $(sha256sum </etc/hovrel-e2e-victim)" == "$victim" ]] ||
  fail "the victim changed: $(stat -c '%a %U:%G' /etc/hovrel-e2e-victim)"
[[ -L $(echo /var/lib/act/bin/hovrel-download-*[0-9]) ]] || fail "the planted link is gone"
expect_path /var/lib/act/bin/act_runner 755 root root
[[ $(as_account act_runner /var/lib/act/bin/act_runner --version) == 'gitea-runner version v2.2.0' ]] || fail "the executable changed"
wait_for 10 eval '[[ $(unit_prop gitea-runner.service ActiveState) == active ]]' ||
  fail "the runner is not running again: $(unit_prop gitea-runner.service ActiveState)"

# The account swaps its work directory for a link to a directory of root's:
# an install keeps every existing directory's owner, and hands over nothing.
mkdir -m 0700 /etc/hovrel-e2e-secrets
as_account act_runner sh -c 'mv /var/lib/act/work /var/lib/act/work.real && ln -s /etc/hovrel-e2e-secrets /var/lib/act/work' ||
  die "the account could not swap its work directory"
hovrel runner install --executor host --yes --to v2.2.0
expect_status 0
expect_path /etc/hovrel-e2e-secrets 700 root root
[[ -L /var/lib/act/work ]] || fail "the work directory's link is gone"

# Every run of the runner's code, whoever asked for it.
[[ -s $E/logs/runner-calls.log ]] || fail "the runner's executable never ran"
for command in --version register generate-config daemon; do
  grep -q " $command\$" "$E/logs/runner-calls.log" || fail "no run of '$command' was logged"
done
if awk '$1 == 0 || $2 == 0' "$E/logs/runner-calls.log" | grep -q .; then
  fail "root ran the account's executable: $(awk '$1 == 0 || $2 == 0' "$E/logs/runner-calls.log")"
fi
