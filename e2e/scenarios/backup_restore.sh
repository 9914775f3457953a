# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# A backup of a Gitea install with a runner, then a restore after the
# operator changed every kind of item: each item comes back with its bytes,
# mode and owner, and both services run again.

start_release_host 1.24.0
install_gitea 1.24.0

# A runner as its install would leave it, running `sleep`.
mkdir -p /var/lib/gitea-runner
printf '{"id": 1, "uuid": "e2e-runner"}\n' >/var/lib/gitea-runner/.runner
printf 'runner:\n  capacity: 1\n' >/var/lib/gitea-runner/config.yaml
chmod 0600 /var/lib/gitea-runner/.runner
printf '[Unit]\nDescription=Gitea Actions runner\n\n[Service]\nExecStart=%s infinity\n' "$(command -v sleep)" \
  >/etc/systemd/system/gitea-runner.service
"$BIN/hovrel_e2e_systemd" call Reload >/dev/null || die "reloading the mock systemd"
"$BIN/hovrel_e2e_systemd" call StartUnit gitea-runner.service >/dev/null || die "starting the runner"
expect_unit gitea-runner.service ActiveState active
# Gitea's custom directory, with a link.
mkdir -p /var/lib/gitea/custom/templates
printf '<h1>home</h1>\n' >/var/lib/gitea/custom/templates/home.tmpl
ln -s templates/home.tmpl /var/lib/gitea/custom/home-link
chown -hR git:git /var/lib/gitea/custom

items=(/usr/local/bin/gitea /etc/gitea/app.ini /var/lib/gitea-runner/.runner /var/lib/gitea-runner/config.yaml
  /etc/systemd/system/gitea-runner.service)
# Every item's digest, mode and owner, and the custom tree entry by entry.
item_state() {
  local f
  for f in "${items[@]}"; do printf '%s %s\n' "$(stat -c '%a %U %G' "$f" 2>&1)" "$(sha256sum "$f" 2>&1)"; done
  find /var/lib/gitea/custom -printf '%p %y %m %u:%g %l\n' | sort
  find /var/lib/gitea/custom -type f -exec sha256sum {} + | sort
}

hovrel backup
expect_status 0
expect_no_stderr
expect_stdout <<'OUT'
==> snapshot
    captured /usr/local/bin/gitea
    captured /etc/gitea/app.ini
    warning: skipping /etc/gitea/secrets.ini (not present)
    captured /var/lib/gitea/custom
    captured /var/lib/gitea-runner/.runner
    captured /var/lib/gitea-runner/config.yaml
    warning: skipping /var/lib/gitea-runner/registration.env (not present)
    captured gitea-runner.service
    done in *
backup *-* created (6 items)
OUT
id="$(sed -n 's/^backup \(.*\) created .*/\1/p' "$out")"
expect_path "/var/lib/hovrel/backups/$id" 700 root root
expect_path "/var/lib/hovrel/backups/$id/manifest.json" 644 root root
expect_path "/var/lib/hovrel/backups/$id/app.ini" 640 root root
expect_path "/var/lib/hovrel/backups/$id/gitea" 755 root root
[[ -L /var/lib/hovrel/backups/$id/custom/home-link ]] || fail "the link in custom was not kept as a link"
before="$(item_state)"

hovrel backup list
expect_status 0
expect_stdout < <(printf "%-$((${#id} + 2))s%-22s%s\n" ID CREATED ITEMS "$id" '????-??-??T??:??:??Z' 6)

# The operator changes everything.
printf '[server]\nHTTP_PORT = 3000\n; edited\n' >>/etc/gitea/app.ini
chmod 0600 /etc/gitea/app.ini
chown root:root /etc/gitea/app.ini
printf 'Environment=CHANGED=1\n' >>/etc/systemd/system/gitea-runner.service
"$BIN/hovrel_e2e_systemd" call Reload >/dev/null
printf 'new\n' >/var/lib/gitea/custom/added.txt
rm /var/lib/gitea-runner/.runner
[[ $(item_state) != "$before" ]] || die "the changes did not change anything"

hovrel restore "$id" --yes
expect_status 0
expect_no_stderr
expect_stdout <<OUT
==> load backup
    done in *
==> safety snapshot
    done in *
==> stop
    done in *
==> restore files
    done in *
==> start
    done in *
==> health check
    done in *
restored from backup $id
OUT
[[ $(item_state) == "$before" ]] || fail "restored items differ:"$'\n'"$(diff <(echo "$before") <(item_state))"
expect_absent /var/lib/gitea/custom/added.txt
expect_unit gitea.service ActiveState active
expect_unit gitea-runner.service ActiveState active
expect_gitea_serving 1.24.0
[[ $(ls /var/lib/hovrel/backups) == "$id" ]] || fail "left in the backups directory: $(ls /var/lib/hovrel/backups)"
leftovers="$(find /etc /var /usr/local -name '*.hovrel-restore.tmp')"
[[ -z $leftovers ]] || fail "temporary files left behind: $leftovers"
