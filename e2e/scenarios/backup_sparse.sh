# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $err...
# A 10 GiB sparse file in Gitea's custom directory, on a host whose layers
# hold 8 GiB: `backup` and `restore` (with its safety snapshot) copy it in the
# little room its data takes, holes and all; one that ends in a hole keeps
# its length. With the state directory on a
# 4 MiB volume, a backup of more than fits fails before it writes, naming
# what it needs and what is free, and leaves no backup behind.

start_release_host 1.24.0
install_gitea 1.24.0

big=/var/lib/gitea/custom/public/big.bin
mkdir -p "${big%/*}"
truncate -s 10G "$big"
printf head | dd of="$big" conv=notrunc status=none
printf tail | dd of="$big" bs=1 seek=$(((10 << 30) - 4)) conv=notrunc status=none
hole=/var/lib/gitea/custom/public/hole.bin
truncate -s 10G "$hole"
printf head | dd of="$hole" conv=notrunc status=none
chown -R git:git /var/lib/gitea/custom

# expect_sparse FILE [TAIL]: FILE is 10 GiB long, in under 1 MiB of disk,
# begins with "head" and ends with TAIL (default "tail"; four zero bytes for
# the file that ends in a hole).
expect_sparse() {
  local size blocks tail=${2:-tail}
  read -r size blocks < <(stat -c '%s %b' "$1") || { fail "$1 is missing"; return; }
  [[ $size -eq $((10 << 30)) ]] || fail "$1 is $size bytes long"
  ((blocks * 512 < (1 << 20))) || fail "$1 takes $((blocks * 512)) bytes on disk: its holes were written out"
  [[ $(head -c 4 "$1") == head && $(tail -c 4 "$1" | od -An -c | tr -d ' \n') == "$tail" ]] || fail "$1 lost its data"
}
zeros='\0\0\0\0'

hovrel backup
expect_status 0
expect_no_stderr
id="$(sed -n 's/^backup \(.*\) created .*/\1/p' "$out")"
[[ -n $id ]] || fail "no backup id: $(cat "$out")"
expect_sparse "/var/lib/hovrel/backups/$id/custom/public/big.bin"
expect_sparse "/var/lib/hovrel/backups/$id/custom/public/hole.bin" "$zeros"

printf 'new\n' >/var/lib/gitea/custom/public/added.txt
chown git:git /var/lib/gitea/custom/public/added.txt
hovrel restore "$id" --yes
expect_status 0
expect_no_stderr
grep -qxF "restored from backup $id" "$out" || fail "restore: $(cat "$out")"
expect_sparse "$big"
expect_sparse "$hole" "$zeros"
expect_absent /var/lib/gitea/custom/public/added.txt
expect_gitea_serving 1.24.0

# 8 MiB of real data in custom/ and a state directory of 4 MiB, room
# enough for the executable and app.ini.
head -c $((8 << 20)) /dev/urandom >/var/lib/gitea/custom/public/video.bin
chown git:git /var/lib/gitea/custom/public/video.bin
mount -t tmpfs -o size=4m,mode=0700 tmpfs /var/lib/hovrel || die "mounting a 4 MiB volume at /var/lib/hovrel"
hovrel backup
expect_status 1
expect_stderr "error: core: state: copying tree /var/lib/gitea/custom: copy /var/lib/gitea/custom to /var/lib/hovrel/backups/*/custom: needs 8.0 MiB of disk space, * free"
[[ -z $(ls -A /var/lib/hovrel/backups) ]] || fail "a backup was left behind: $(ls -A /var/lib/hovrel/backups)"
umount /var/lib/hovrel
