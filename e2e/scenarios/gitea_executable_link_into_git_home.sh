# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $err...
# /usr/local/bin/gitea is a link of root's into git's home, where git keeps
# the executable and can change it at will. Gitea's own executable then
# never runs as root: not for the version adopt, backup and the upgrade's
# inspection ask for, nor for the secrets generator. The upgrade puts the
# verified release in its place as root's own file, and from then on only
# root can change what runs.

start_release_host 1.24.0 1.25.1
install_gitea 1.24.0

# git's own copy, behind a wrapper that logs every caller's ids.
install -d -o git -g git -m 0755 /var/lib/gitea/bin
install -o git -g git -m 0755 /usr/local/bin/gitea /var/lib/gitea/bin/gitea.real
install -m 0666 /dev/null "$E/logs/gitea-calls.log"
as_account git sh -c "cat >/var/lib/gitea/bin/gitea <<'SH'
#!/bin/sh
echo \"\$(id -u) \$(id -ru) \$1\" >>$E/logs/gitea-calls.log
exec /var/lib/gitea/bin/gitea.real \"\$@\"
SH
chmod 0755 /var/lib/gitea/bin/gitea" || die "git could not place its wrapper"
ln -sfn /var/lib/gitea/bin/gitea /usr/local/bin/gitea
gits="$(sha256sum </var/lib/gitea/bin/gitea.real)"

hovrel gitea adopt
expect_status 0
expect_no_stderr

hovrel backup
expect_status 0

hovrel secrets generate --force --yes
expect_status 0
expect_no_stderr
expect_path /etc/gitea/secrets.ini 640 git git

for command in --version generate; do
  grep -q " $command\$" "$E/logs/gitea-calls.log" || fail "no run of '$command' was logged: $(cat "$E/logs/gitea-calls.log")"
done
if awk '$1 == 0 || $2 == 0' "$E/logs/gitea-calls.log" | grep -q .; then
  fail "root ran git's executable: $(awk '$1 == 0 || $2 == 0' "$E/logs/gitea-calls.log")"
fi

# The upgrade replaces the link itself, never what it leads to.
hovrel gitea upgrade --yes --to v1.25.1
expect_status 0
expect_no_stderr
[[ ! -L /usr/local/bin/gitea ]] || fail "the link is still in place"
expect_path /usr/local/bin/gitea 755 root root
[[ $(sha256sum </var/lib/gitea/bin/gitea.real) == "$gits" ]] || fail "git's executable changed"
expect_gitea_serving 1.25.1

# Now root's alone: the version is asked as root, and git's wrapper is out of the way.
: >"$E/logs/gitea-calls.log"
hovrel gitea adopt
expect_status 0
[[ ! -s $E/logs/gitea-calls.log ]] || fail "git's wrapper still ran: $(cat "$E/logs/gitea-calls.log")"
