# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# Gitea's account puts a FIFO at app.ini, then a link to /dev/zero: `config
# set`, `gitea upgrade` and `backup` each fail at once naming app.ini instead
# of hanging or reading without end while they hold the host lock, and the
# command after each gets the lock. With app.ini back, a backup works.

start_release_host 1.24.0 1.25.0
install_gitea 1.24.0
mv /etc/gitea/app.ini "$E/app.ini.real"

# A read of /dev/zero without a bound would take the machine's memory: the
# runs below get 2 GiB of address space, and such a run fails on it instead.
ulimit -v $((2 << 20))

# refused_at_once WHAT REASON ARGS...: hovrel ARGS exits 1 within 30 s (a
# read blocked on the FIFO never ends; a loaded machine is slow), its
# one line of error naming app.ini and REASON, and did not find the lock
# taken.
refused_at_once() {
  local what=$1 reason=$2 started=$SECONDS
  shift 2
  hovrel_bg "$@"
  wait_hovrel "$pid" 60
  expect_status 1
  ((SECONDS - started <= 30)) || fail "hovrel $* with $what at app.ini took $((SECONDS - started))s"
  ! grep -qF 'another hovrel operation is already in progress' "$err" ||
    fail "hovrel $* with $what at app.ini found the lock taken"
  expect_stderr "error: core: *open /etc/gitea/app.ini: $reason"
}

for planted in FIFO /dev/zero; do
  if [[ $planted == FIFO ]]; then
    plant_as_git /etc/gitea/app.ini mkfifo
    reason="not a regular file"
  else
    plant_as_git /etc/gitea/app.ini ln -s /dev/zero
    reason="too many levels of symbolic links"
  fi
  refused_at_once "$planted" "$reason" config set server.DOMAIN git.example.org --yes
  refused_at_once "$planted" "$reason" gitea upgrade --yes --to v1.25.0
  refused_at_once "$planted" "$reason" backup
done

rm /etc/gitea/app.ini
mv "$E/app.ini.real" /etc/gitea/app.ini
hovrel backup
expect_status 0
expect_no_stderr
expect_gitea_serving 1.24.0
