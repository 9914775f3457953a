# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $err...
# /usr/local/bin is root:git 0775: git can replace anything in it, Gitea's
# executable included, as a wrapper of its own that logs every caller's ids.
# Nothing there runs as root: the version and the secrets generator run as
# git. An upgrade, whose download git could swap before it is renamed into
# place, refuses up front, naming the directory, and changes nothing.

start_release_host 1.24.0 1.25.1
install_gitea 1.24.0

chgrp git /usr/local/bin
chmod 0775 /usr/local/bin
install -m 0666 /dev/null "$E/logs/gitea-calls.log"
as_account git sh -c "cp /usr/local/bin/gitea /usr/local/bin/gitea.real &&
cat >/usr/local/bin/gitea.new <<'SH'
#!/bin/sh
echo \"\$(id -u) \$(id -ru) \$1\" >>$E/logs/gitea-calls.log
exec /usr/local/bin/gitea.real \"\$@\"
SH
chmod 0755 /usr/local/bin/gitea.new && mv /usr/local/bin/gitea.new /usr/local/bin/gitea" ||
  die "git could not place its wrapper"

hovrel gitea adopt
expect_status 0
expect_no_stderr

hovrel secrets generate --force --yes
expect_status 0
expect_no_stderr

for command in --version generate; do
  grep -q " $command\$" "$E/logs/gitea-calls.log" || fail "no run of '$command' was logged: $(cat "$E/logs/gitea-calls.log")"
done
if awk '$1 == 0 || $2 == 0' "$E/logs/gitea-calls.log" | grep -q .; then
  fail "root ran git's executable: $(awk '$1 == 0 || $2 == 0' "$E/logs/gitea-calls.log")"
fi

host_state >"$E/before"
hovrel gitea upgrade --yes --to v1.25.1
expect_status 1
expect_stderr "error: core: /usr/local/bin can be written by an account other than root — that account could replace the executable root installs there; make the directory root's and writable by root alone, or install elsewhere, then re-run"
expect_host_unchanged "$E/before"
expect_gitea_serving 1.24.0
if awk '$1 == 0 || $2 == 0' "$E/logs/gitea-calls.log" | grep -q .; then
  fail "root ran git's executable: $(awk '$1 == 0 || $2 == 0' "$E/logs/gitea-calls.log")"
fi
