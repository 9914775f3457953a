# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $err...
# /usr/local is root:git 0775 while /usr/local/bin is root's alone: git can
# rename /usr/local/bin away and put a directory of its own there at any
# time, so what root installs under /usr/local/bin is git's to replace as
# surely as in a group-writable /usr/local/bin. The upgrade refuses up
# front, naming the directory, and changes nothing.

start_release_host 1.24.0 1.25.1
install_gitea 1.24.0

chgrp git /usr/local
chmod 0775 /usr/local

host_state >"$E/before"
hovrel gitea upgrade --yes --to v1.25.1
expect_status 1
expect_stderr "error: core: /usr/local can be written by an account other than root*"
expect_host_unchanged "$E/before"
expect_gitea_serving 1.24.0
