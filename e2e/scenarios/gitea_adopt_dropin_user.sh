# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $err...
# gitea.service's file says User=git; a drop-in (what `systemctl edit`
# writes) says User=gitea2, which systemd runs. Gitea's executable is a link
# of root's into gitea2's home, where gitea2 can change it. Its --version
# must run as the account systemd runs Gitea as (gitea2), never as root;
# hovrel takes the account from the unit file alone, so gitea2's file runs
# as git, with git's rights over /etc/gitea and /var/lib/gitea.

start_release_host 1.24.0
install_gitea 1.24.0

useradd --system --create-home --home-dir /home/gitea2 --shell /usr/sbin/nologin gitea2 || die "adding gitea2"
install -o gitea2 -g gitea2 -m 0755 /usr/local/bin/gitea /home/gitea2/gitea.real
install -m 0666 /dev/null "$E/logs/gitea-calls.log"
as_account gitea2 sh -c "cat >/home/gitea2/gitea <<'SH'
#!/bin/sh
echo \"\$(id -un) \$(id -u) \$1\" >>$E/logs/gitea-calls.log
exec /home/gitea2/gitea.real \"\$@\"
SH
chmod 0755 /home/gitea2/gitea" || die "gitea2 could not place its wrapper"
ln -sfn /home/gitea2/gitea /usr/local/bin/gitea
mkdir -p /etc/systemd/system/gitea.service.d
printf '[Service]\nUser=gitea2\n' >/etc/systemd/system/gitea.service.d/override.conf
"$BIN/hovrel_e2e_systemd" call Reload >/dev/null || die "reloading the mock systemd"
[[ $(unit_prop gitea.service User) == *gitea2* ]] || die "systemd does not run gitea.service as gitea2: $(unit_prop gitea.service User)"

hovrel gitea adopt
grep -q ' --version$' "$E/logs/gitea-calls.log" || fail "no run of --version was logged: $(cat "$E/logs/gitea-calls.log")"
if awk '$1 != "gitea2"' "$E/logs/gitea-calls.log" | grep -q .; then
  fail "gitea2's executable ran as another account: $(awk '$1 != "gitea2"' "$E/logs/gitea-calls.log")"
fi
