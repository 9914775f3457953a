# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# A restore whose app.ini keeps Gitea from answering: the health check gives
# up, the pre-restore files come back, Gitea answers again, and the safety
# copy stays in the backups directory without being listed or rotated away.

start_release_host 1.24.0
install_gitea 1.24.0

mkdir -p /var/lib/gitea-runner
printf '{"id": 1, "uuid": "e2e-runner"}\n' >/var/lib/gitea-runner/.runner
printf 'runner:\n  capacity: 1\n' >/var/lib/gitea-runner/config.yaml
printf '[Unit]\nDescription=Gitea Actions runner\n\n[Service]\nExecStart=%s infinity\n' "$(command -v sleep)" \
  >/etc/systemd/system/gitea-runner.service
"$BIN/hovrel_e2e_systemd" call Reload >/dev/null || die "reloading the mock systemd"
"$BIN/hovrel_e2e_systemd" call StartUnit gitea-runner.service >/dev/null || die "starting the runner"
mkdir -p /var/lib/gitea/custom
printf 'x\n' >/var/lib/gitea/custom/robots.txt
chown -R git:git /var/lib/gitea/custom

hovrel backup
expect_status 0
id="$(sed -n 's/^backup \(.*\) created .*/\1/p' "$out")"
[[ -n $id ]] || die "no backup id in: $(cat "$out")"
# The saved app.ini names a port Gitea cannot listen on.
sed -i 's/^HTTP_PORT *=.*/HTTP_PORT = not-a-port/' "/var/lib/hovrel/backups/$id/app.ini"
grep -q '^HTTP_PORT = not-a-port$' "/var/lib/hovrel/backups/$id/app.ini" || die "could not break the saved app.ini"
printf 'added after the backup\n' >/var/lib/gitea/custom/added.txt
chown git:git /var/lib/gitea/custom/added.txt

state() {
  local f
  for f in /usr/local/bin/gitea /etc/gitea/app.ini /var/lib/gitea-runner/.runner \
    /var/lib/gitea-runner/config.yaml /etc/systemd/system/gitea-runner.service; do
    printf '%s %s\n' "$(stat -c '%a %U %G' "$f")" "$(sha256sum "$f")"
  done
  find /var/lib/gitea/custom -printf '%p %y %m %u:%g\n' | sort
  find /var/lib/gitea/custom -type f -exec sha256sum {} + | sort
}
before="$(state)"

hovrel restore "$id" --yes
expect_status 1
expect_stderr "error: core: post-restore health check failed: * (rolled back to pre-restore state)"
expect_stdout <<'OUT'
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
    warning: restored Gitea did not become healthy — rolling back
    warning: rolling back to pre-restore state
OUT
[[ $(state) == "$before" ]] || fail "files differ after the rollback:"$'\n'"$(diff <(echo "$before") <(state))"
expect_unit gitea.service ActiveState active
expect_unit gitea-runner.service ActiveState active
wait_for 10 http_get 3000 /api/healthz >/dev/null 2>&1 || fail "Gitea does not answer after the rollback"
expect_gitea_serving 1.24.0

# The safety copy is kept, but it is not a backup.
mapfile -t dirs < <(ls /var/lib/hovrel/backups)
((${#dirs[@]} == 2)) || fail "backups directory holds: ${dirs[*]}"
safety=""
for d in "${dirs[@]}"; do [[ $d == "$id" ]] || safety=$d; done
[[ -n $safety && ! -e /var/lib/hovrel/backups/$safety/manifest.json ]] || fail "no safety copy without a manifest"
hovrel backup list
expect_status 0
[[ $(wc -l <"$out") -eq 2 ]] && grep -q "^$id " "$out" || fail "backup list: $(cat "$out")"

hovrel backup --keep 1
expect_status 0
grep -qx '    rotated: removed 1 old backup(s), kept 1' "$out" || fail "no rotation line: $(cat "$out")"
[[ -d /var/lib/hovrel/backups/$safety ]] || fail "rotation removed the safety copy"
expect_absent "/var/lib/hovrel/backups/$id"
