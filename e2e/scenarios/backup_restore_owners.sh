# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# Gitea's custom directory as git and root share it: git's own files, a key
# of root's alone and a file git may only read. A restore after git took
# every entry gives each one back the owner and mode it was backed up with.
# A backup from before owners were recorded gives git only what it held
# before the restore; all else is left root's, and the restore says so once.

start_release_host 1.24.0
install_gitea 1.24.0

mkdir -p /var/lib/gitea/custom/templates /var/lib/gitea/custom/conf
printf '<h1>home</h1>\n' >/var/lib/gitea/custom/templates/home.tmpl
ln -s templates/home.tmpl /var/lib/gitea/custom/home-link
chown -hR git:git /var/lib/gitea/custom
printf 'key\n' >/var/lib/gitea/custom/conf/root.key
chown root:root /var/lib/gitea/custom/conf/root.key
chmod 0600 /var/lib/gitea/custom/conf/root.key
printf 'ini\n' >/var/lib/gitea/custom/conf/readable.ini
chown root:git /var/lib/gitea/custom/conf/readable.ini
chmod 0640 /var/lib/gitea/custom/conf/readable.ini

custom_state() { find /var/lib/gitea/custom -printf '%P %y %m %u:%g %l\n' | sort; }
# What git can do in its own directory: take every entry it may and open it
# to all, and swap what it may not take for a file of its own.
git_takes_custom() {
  find /var/lib/gitea/custom -mindepth 1 ! -type l -exec chmod 0777 {} +
  chown -hR git:git /var/lib/gitea/custom
}

hovrel backup
expect_status 0
id="$(sed -n 's/^backup \(.*\) created .*/\1/p' "$out")"
[[ -n $id ]] || die "no backup id in: $(cat "$out")"
before="$(custom_state)"

git_takes_custom
[[ $(custom_state) != "$before" ]] || die "git's changes did not change anything"
hovrel restore "$id" --yes
expect_status 0
expect_no_stderr
! grep -q 'warning' "$out" || fail "the restore warned: $(grep warning "$out")"
[[ $(custom_state) == "$before" ]] ||
  fail "restored owners differ:"$'\n'"$(diff <(echo "$before") <(custom_state))"
expect_path /var/lib/gitea/custom/conf/root.key 600 root root
expect_path /var/lib/gitea/custom/conf/readable.ini 640 root git
expect_gitea_serving 1.24.0

# The same backup as a build without recorded owners wrote it.
strip_manifest_owners "$id"
! grep -q entries "/var/lib/hovrel/backups/$id/manifest.json" || die "the manifest still records entries"
# Before the restore git holds templates/ and its file; root holds conf/.
chown root:root /var/lib/gitea/custom/conf /var/lib/gitea/custom/home-link -h
hovrel restore "$id" --yes
expect_status 0
expect_no_stderr
[[ $(grep -c 'warning: ' "$out") -eq 1 ]] || fail "want one warning, got: $(grep 'warning: ' "$out")"
grep -qF "    warning: backup $id records no owners below /var/lib/gitea/custom: 4 entries that uid $(id -u git) did not own before the restore were left root's" "$out" ||
  fail "the restore did not say which entries stayed root's: $(cat "$out")"
expect_path /var/lib/gitea/custom 755 git git
expect_path /var/lib/gitea/custom/templates 755 git git
expect_path /var/lib/gitea/custom/templates/home.tmpl 644 git git
expect_path /var/lib/gitea/custom/conf 755 root root
expect_path /var/lib/gitea/custom/conf/root.key 600 root root
expect_path /var/lib/gitea/custom/conf/readable.ini 640 root root
[[ $(stat -c '%U:%G' /var/lib/gitea/custom/home-link) == root:root ]] || fail "home-link went to git"
expect_gitea_serving 1.24.0
