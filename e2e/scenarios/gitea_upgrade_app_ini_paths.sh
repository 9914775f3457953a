# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $err...
# app.ini is git's to write, so what it names is not taken on trust by
# `hovrel gitea upgrade`: a RUN_USER of root, a RUN_USER naming another
# account while app.ini is git's (one in the disk group, which would then run
# git's hooks), a relative [log] ROOT_PATH and a [log] ROOT_PATH naming a
# missing directory among root's (a drop-in directory of ssh.service, which
# git could then fill with an ExecStartPre= run as root) are refused at
# "inspect" with the host left exactly as it was; a [log] ROOT_PATH naming a root-owned directory (/srv/x) is used as
# it is, and the upgrade leaves that directory root's.

start_release_host 1.24.0 1.25.1
install_gitea 1.24.0

# /srv/x is a directory of root's outside everything Gitea owns; /srv is a
# tmpfs of this namespace so the machine's own /srv stays untouched.
mount -t tmpfs -o mode=0755 tmpfs /srv || die "mounting a tmpfs on /srv"
mkdir -m 0755 /srv/x
printf 'root data\n' >/srv/x/keep
chmod 0600 /srv/x/keep

# set_app_ini KEY VALUE: rewrites KEY's line in app.ini as git could.
set_app_ini() {
  sed -i "s|^$1 *=.*|$1 = $2|" /etc/gitea/app.ini || die "editing app.ini"
  chown git:git /etc/gitea/app.ini
  chmod 0640 /etc/gitea/app.ini
  grep -qx "$1 = $2" /etc/gitea/app.ini || die "app.ini has no line '$1 = $2'"
}
original="$E/out/app.ini.orig"
cp -p /etc/gitea/app.ini "$original"

refused() {  # KEY VALUE MESSAGE (a pattern, as expect_stderr takes it)
  set_app_ini "$1" "$2"
  local before="$E/out/before-$1"
  host_state >"$before"
  hovrel gitea upgrade --yes --to v1.25.1
  expect_status 1
  expect_stderr "error: $3"
  expect_stdout <<'OUT'
==> preflight
    done in *
==> inspect
OUT
  expect_host_unchanged "$before"
  expect_gitea_serving 1.24.0
  cp -p "$original" /etc/gitea/app.ini
}

refused RUN_USER root \
  "core: app.ini sets RUN_USER = root, which is root — hovrel never runs Gitea as root; set RUN_USER to Gitea's own account"
# An account that exists and is not root, with root's powers by its groups.
useradd --system --no-create-home --shell /usr/sbin/nologin --groups disk forge || die "useradd forge"
refused RUN_USER forge \
  "core: app.ini sets RUN_USER = forge, but app.ini belongs to git — hovrel takes a new service account only from an app.ini owned by root or by that account; set RUN_USER back to git, or give app.ini to forge, then re-run"
grep -qx "User=git" /etc/systemd/system/gitea.service || fail "gitea.service no longer runs Gitea as git"
refused ROOT_PATH log \
  "core: app.ini sets \\[log\\] ROOT_PATH = log, which is not an absolute path — make it absolute in app.ini, then re-run"
dropins=/etc/systemd/system/ssh.service.d
[[ -d /etc/systemd/system && $(stat -c %u /etc/systemd/system) == 0 && ! -e $dropins ]] ||
  die "want a root-owned /etc/systemd/system without ssh.service.d"
refused ROOT_PATH "$dropins" \
  "core: app.ini sets \\[log\\] ROOT_PATH = /etc/systemd/system/ssh.service.d, which does not exist and lies outside Gitea's own directories — create it owned by the account Gitea runs as, or correct app.ini, then re-run"
expect_absent "$dropins"

set_app_ini ROOT_PATH /srv/x
hovrel gitea upgrade --yes --to v1.25.1
expect_status 0
expect_no_stderr
expect_gitea_serving 1.25.1
expect_path /srv/x 755 root root
expect_path /srv/x/keep 600 root root
[[ $(cat /srv/x/keep) == "root data" ]] || fail "/srv/x/keep changed: $(cat /srv/x/keep)"
expect_path /etc/gitea/app.ini 640 git git
expect_path /var/lib/gitea 750 git git
