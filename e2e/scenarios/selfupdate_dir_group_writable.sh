# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $err...
# hovrel lives in a /usr/local/bin that is root:git 0775, the layout Gitea's
# own upgrade now refuses. The self-update downloads into that directory
# (hovrel-download-*), and its rollback writes the saved copy there
# (hovrel-rollback-*); each is chmodded by name and run (`--version`) by
# name as root, then renamed into place. git, watching the directory, puts
# its own file at that name: root runs it, and it becomes
# /usr/local/bin/hovrel. Both must refuse up front, naming the directory,
# and root must never run a file of git's.

start_release_host hovrel-v99.0.0
install_hovrel_copy
id git >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin git || die "adding git"
hovrel self-update --yes --dl-host https://dl.gitea.com/hovrel
expect_status 0
updated="$(sha256sum </usr/local/bin/hovrel)"

chgrp git /usr/local/bin
chmod 0775 /usr/local/bin
install -m 0666 /dev/null "$E/logs/git-file-calls.log"
cat >"$E/git-hovrel" <<SH
#!/bin/sh
echo "\$(id -u) \$(id -ru) \$*" >>$E/logs/git-file-calls.log
echo "hovrel v99.0.0"
SH
chmod 0755 "$E/git-hovrel"

# git_swaps PREFIX: git puts its own file at every name of root's starting
# with PREFIX that appears in /usr/local/bin, until $E/control/stop-watcher.
git_swaps() {
  rm -f "$E/control/stop-watcher"
  as_account git /usr/bin/python3 - "$E" "$1" <<'PY' &
import os, shutil, sys
e, prefix = sys.argv[1], sys.argv[2]
d = "/usr/local/bin"
n = 0
while not os.path.exists(e + "/control/stop-watcher"):
    for name in os.listdir(d):
        if not name.startswith(prefix):
            continue
        try:
            if os.lstat(d + "/" + name).st_uid != 0:
                continue
            mine = "%s/.git-%d" % (d, n)
            n += 1
            shutil.copy(e + "/git-hovrel", mine)
            os.chmod(mine, 0o755)
            os.rename(mine, d + "/" + name)
        except OSError:
            pass
PY
  watcher=$!
}
# refused_and_root_ran_nothing WANT_SHA: the run was refused, nothing of
# git's ran as root, and /usr/local/bin/hovrel still has WANT_SHA.
refused_and_root_ran_nothing() {
  touch "$E/control/stop-watcher"
  wait "$watcher"
  if awk '$1 == 0 || $2 == 0' "$E/logs/git-file-calls.log" | grep -q .; then
    fail "root ran git's file: $(awk '$1 == 0 || $2 == 0' "$E/logs/git-file-calls.log")"
  fi
  : >"$E/logs/git-file-calls.log"
  expect_status 1
  expect_stderr "error: core: /usr/local/bin can be written by an account other than root*"
  [[ "$(sha256sum </usr/local/bin/hovrel)" == "$1" ]] || fail "/usr/local/bin/hovrel was replaced"
}

# The operator starts hovrel from the directory git can write, which the
# syscall audit rightly reports of every such start; what hovrel itself does
# there is held by the log of git's file and the refusal.
AUDIT=off
git_swaps hovrel-rollback-
hovrel self-update --rollback --yes
refused_and_root_ran_nothing "$updated"

# The original again, for the update itself.
install_hovrel_copy
original="$(sha256sum </usr/local/bin/hovrel)"
git_swaps hovrel-download-
hovrel self-update --yes --dl-host https://dl.gitea.com/hovrel
refused_and_root_ran_nothing "$original"
