# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# A restore whose restarted Gitea never reports healthy rolls back to the
# pre-restore state. Meanwhile Gitea, running on the restored app.ini (its
# own file, git's), saved it with a value of its own, as it does when it
# fills in a secret it generated. The rollback must put back only what the
# restore itself wrote: it leaves app.ini as Gitea left it and names it in
# the error, as a rotation's or a template apply's undo does.

start_release_host 1.24.0
install_gitea 1.24.0
hovrel backup
expect_status 0
id="$(sed -n 's/^backup \(.*\) created .*/\1/p' "$out")"
[[ -n $id ]] || die "no backup id in: $(cat "$out")"
hovrel config set server.LANDING_PAGE explore --yes
expect_status 0

touch "$E/control/gitea-health-gate"
hovrel_bg restore "$id" --yes
restore_pid=$pid restore_out=$out restore_err=$err
wait_for 40 eval 'http_get 3000 /api/healthz 2>/dev/null | grep -qF "held until"' ||
  die "the restore never reached its health check: $(cat "$out" "$err")"
grep -q '^LANDING_PAGE *= *explore' /etc/gitea/app.ini && die "app.ini is not the restored one yet"

# Gitea saves its app.ini while the restore waits on its health check.
as_account git sh -c 'printf "\n[oauth2]\nJWT_SECRET = saved-by-gitea-while-restoring\n" >>/etc/gitea/app.ini' ||
  die "git could not write its app.ini"
gitea_wrote="$(sha256sum </etc/gitea/app.ini)"

wait_hovrel "$restore_pid" 120
out=$restore_out err=$restore_err
expect_status 1
expect_stderr "error: core: post-restore health check failed: *"
if [[ $(sha256sum </etc/gitea/app.ini) != "$gitea_wrote" ]]; then
  grep -qF '/etc/gitea/app.ini' "$err" ||
    fail "the rollback put the pre-restore app.ini over the one Gitea saved, and did not say so: $(cat "$err")"
fi
