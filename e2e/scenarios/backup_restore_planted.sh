# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# Gitea's account plants FIFOs and links in its own directories and waits for
# root. A backup refuses a FIFO or a link at a file it reads, at once and
# naming it, and leaves no backup; a restore refuses a link at a destination
# it must save first, changing nothing; a custom directory swapped for a link
# to /etc/cron.d is replaced, and nothing is written through the link.

start_release_host 1.24.0
install_gitea 1.24.0
mkdir -p /var/lib/gitea/custom/templates /var/lib/gitea-runner /etc/cron.d
printf '<h1>home</h1>\n' >/var/lib/gitea/custom/templates/home.tmpl
printf 'runner:\n  capacity: 1\n' >/var/lib/gitea-runner/config.yaml
chown -R git:git /var/lib/gitea/custom /var/lib/gitea-runner

no_backups() { [[ -z $(ls /var/lib/hovrel/backups 2>/dev/null) ]] || fail "backups left: $(ls /var/lib/hovrel/backups)"; }

plant_as_git /etc/gitea/secrets.ini mkfifo
started=$SECONDS
hovrel backup
expect_status 1
# A read blocked on the FIFO would never end; a loaded machine may still
# take some seconds to refuse.
((SECONDS - started < 30)) || fail "a backup with a FIFO at secrets.ini took $((SECONDS - started))s"
expect_stderr "error: core: open /etc/gitea/secrets.ini: not a regular file"
no_backups
rm /etc/gitea/secrets.ini

plant_as_git /var/lib/gitea-runner/config.yaml ln -s /etc/shadow
hovrel backup
expect_status 1
expect_stderr "error: core: open /var/lib/gitea-runner/config.yaml: too many levels of symbolic links"
no_backups
plant_as_git /var/lib/gitea-runner/config.yaml cp /etc/gitea/app.ini

# The lock is free again, and a backup of the host as it should be works.
hovrel backup
expect_status 0
id="$(sed -n 's/^backup \(.*\) created .*/\1/p' "$out")"
[[ -n $id ]] || die "no backup id in: $(cat "$out")"

mv /etc/gitea/app.ini /etc/gitea/app.ini.real
plant_as_git /etc/gitea/app.ini ln -s /etc/shadow
host_state >"$E/before"
hovrel restore "$id" --yes
expect_status 1
expect_stderr "error: core: safety snapshot: open /etc/gitea/app.ini: too many levels of symbolic links"
expect_stdout <<'OUT'
==> load backup
    done in *
==> safety snapshot
OUT
expect_host_unchanged "$E/before"
expect_unit gitea.service ActiveState active
mv -f /etc/gitea/app.ini.real /etc/gitea/app.ini

cron_state() { find /etc/cron.d -printf '%p %y %m %u:%g %s\n' | sort; }
cron_before="$(cron_state)"
mv /var/lib/gitea/custom /var/lib/gitea/custom.old
plant_as_git /var/lib/gitea/custom ln -s /etc/cron.d
hovrel restore "$id" --yes
expect_status 0
expect_no_stderr
[[ $(cron_state) == "$cron_before" ]] || fail "/etc/cron.d changed:"$'\n'"$(diff <(echo "$cron_before") <(cron_state))"
[[ -d /var/lib/gitea/custom && ! -L /var/lib/gitea/custom ]] || fail "custom is not a directory again"
expect_path /var/lib/gitea/custom/templates/home.tmpl 644 git git
expect_gitea_serving 1.24.0
