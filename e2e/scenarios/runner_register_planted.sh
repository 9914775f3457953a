# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $err...
# The runner's own "register" runs as the runner's account, in its work
# directory: a compromised runner account that puts a link to a file of
# root's at .runner, before or after the runner writes it, gets nothing out
# of `runner register --force` — the file keeps its bytes, owner and mode.

start_release_host 1.24.0 runner-2.1.0
install_gitea 1.24.0

hovrel runner install --executor host --yes --to v2.1.0
expect_status 0

# /root is the machine's own: the victim lives on a tmpfs of the sandbox.
mount -t tmpfs -o mode=0700 tmpfs /root || die "mounting a tmpfs over /root"
printf 'root:only\n' >/root/victim
chmod 0600 /root/victim
victim="$(stat -c '%a %u:%g' /root/victim) $(sha256sum </root/victim)"
expect_victim_kept() {
  [[ "$(stat -c '%a %u:%g' /root/victim) $(sha256sum </root/victim)" == "$victim" ]] ||
    fail "/root/victim changed: $(stat -c '%a %U:%G' /root/victim) $(cat /root/victim)"
}

printf 'tok-19-plant-a\ntok-19-plant-b\ntok-19-plant-c\n' >"$E/control/runner-tokens"

# A plain registration: the runner ran as gitea-runner, with its groups.
hovrel runner register --instance http://127.0.0.1:3000 --token tok-19-plant-a --yes
expect_status 0
expect_no_stderr
expect_path /var/lib/gitea-runner/.runner 640 gitea-runner gitea-runner
ids="$(python3 -c 'import json,sys; e=json.loads(open(sys.argv[1]).read().splitlines()[-1]); print(e["uid"], e["euid"], e["gid"], *e["groups"])' "$E/logs/runner-register.log")"
[[ $ids == "$(id -u gitea-runner) $(id -u gitea-runner) $(id -g gitea-runner) $(id -G gitea-runner | tr ' ' '\n' | sort -n | tr '\n' ' ' | sed 's/ $//')" ]] ||
  fail "register did not run as gitea-runner with its groups: $ids"
[[ -z "$(find /var/lib/gitea-runner -name '.hovrel-register-token-*')" ]] || fail "token files left behind"

# The link is there before the runner writes .runner: its write, made as
# gitea-runner, is refused.
printf '/root/victim\n' >"$E/control/runner-plant-before"
hovrel runner register --instance http://127.0.0.1:3000 --token tok-19-plant-b --force --yes
expect_status 1
grep -qF 'error: core: gitea-runner register: exit status 1' "$err" || fail "unexpected error: $(cat "$err")"
grep -qF "Permission denied: '.runner'" "$err" || fail "the runner's refusal is not shown: $(cat "$err")"
expect_victim_kept
rm "$E/control/runner-plant-before"

# The link replaces the .runner the runner wrote: the ownership stage
# refuses it and changes nothing through it.
printf '/root/victim\n' >"$E/control/runner-plant-after"
hovrel runner register --instance http://127.0.0.1:3000 --token tok-19-plant-c --force --yes
expect_status 1
expect_stderr 'error: core: setting mode of /var/lib/gitea-runner/.runner: open /var/lib/gitea-runner/.runner: too many levels of symbolic links'
expect_victim_kept
[[ -L /var/lib/gitea-runner/.runner ]] || fail ".runner is no longer the planted link"
rm "$E/control/runner-plant-after"
[[ -z "$(find /var/lib/gitea-runner -name '.hovrel-register-token-*')" ]] || fail "token files left behind"
umount /root
