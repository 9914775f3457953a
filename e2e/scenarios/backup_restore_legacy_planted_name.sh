# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# A backup that records no owners below custom/ gives git, on restore, only
# the entries git held before the restore with the very bytes restored. git
# swaps root's conf/ for a directory of its own holding a file of the same
# name as root's 0600 key; the restored key stays root's, whatever git
# planted, and git cannot read root's secret.

start_release_host 1.24.0
install_gitea 1.24.0

mkdir -p /var/lib/gitea/custom/conf
chown git:git /var/lib/gitea/custom
chown root:root /var/lib/gitea/custom/conf
printf 'root-only-secret-7c1e\n' >/var/lib/gitea/custom/conf/root.key
chown root:root /var/lib/gitea/custom/conf/root.key
chmod 0600 /var/lib/gitea/custom/conf/root.key

hovrel backup
expect_status 0
id="$(sed -n 's/^backup \(.*\) created .*/\1/p' "$out")"
[[ -n $id ]] || die "no backup id in: $(cat "$out")"

# The backup as a build without recorded owners wrote it.
strip_manifest_owners "$id"

# What git can do in its own custom/: move root's directory aside and put a
# directory of its own, with a file of the key's name, in its place.
as_account git sh -c 'cd /var/lib/gitea/custom && mv conf conf.roots && mkdir conf && : >conf/root.key' ||
  die "git could not plant its names"

hovrel restore "$id" --yes
expect_status 0
[[ $(stat -c '%U' /var/lib/gitea/custom/conf/root.key) == root ]] ||
  fail "the restore gave root's key to $(stat -c '%U:%G %a' /var/lib/gitea/custom/conf/root.key)"
if got="$(as_account git cat /var/lib/gitea/custom/conf/root.key 2>/dev/null)"; then
  fail "git reads root's backed-up key: $got"
fi
