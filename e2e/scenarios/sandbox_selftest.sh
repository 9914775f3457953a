# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# The sandbox itself, before any binary runs: the host is empty, its /tmp and
# /var/tmp its own, systemd answers on the standard system bus and supervises
# a unit as its user, the release host answers for dl.gitea.com over TLS with
# the sandbox's CA, the fake Gitea serves its endpoints, systemd restarts a
# crashing service up to its start limit, host_state sees a file rewritten
# to the same size and a link pointed elsewhere, and the syscall audit flags
# a run that acts by path in git's directory.

expect_absent /etc/gitea /var/lib/gitea /var/log/gitea /var/lib/hovrel /usr/local/bin/gitea
getent passwd git >/dev/null && fail "a git user exists"
[[ -d /run/systemd/system ]] || fail "/run/systemd/system is missing"
[[ $(ip -o link show | awk -F': ' '{print $2}') == lo ]] || fail "interfaces other than lo: $(ip -o link show)"
expect_unit gitea.service LoadState not-found

# What the machine writes to its own /tmp and /var/tmp does not show here:
# run.sh's work directory lives in the machine's /tmp ($work, seen as $E),
# and lib.sh gives this scenario alone a view of the machine's /var/tmp.
[[ -z $(ls -A /tmp)$(ls -A /var/tmp) ]] || fail "/tmp or /var/tmp not empty: $(ls -A /tmp /var/tmp)"
[[ $work == /tmp/* && -d $E/bin && ! -e $work ]] || fail "the machine's /tmp shows in the sandbox ($work)"
# Whatever a scenario writes on the host stays in its own layers: scenarios run
# side by side, and the machine's files are never written.
for dir in /etc /var /usr/local /usr/bin /home; do
  [[ $(findmnt -n -o FSTYPE --mountpoint "$dir") == overlay ]] || fail "$dir is the machine's own, not a layer of the sandbox"
done
host_state >"$E/before"
probe="$E/layers/machine-var-tmp/${work##*/}.probe"
: >"$probe" || fail "writing to the machine's /var/tmp"
[[ -z $(ls -A /var/tmp) ]] || fail "the machine's /var/tmp shows in the sandbox: $(ls -A /var/tmp)"
expect_host_unchanged "$E/before"
rm -f "$probe"

start_release_host 1.24.0 1.25.0/broken:badsig
command -v curl >/dev/null || die "curl is needed to check the release host"
index="$(curl -sS --fail "https://$RELEASE_HOST/gitea/" 2>&1)" || fail "release index: $index"
[[ $index == *'href="1.24.0/"'* && $index == *'href="1.25.0/"'* ]] || fail "release index: $index"
arch_url="https://$RELEASE_HOST/gitea/1.24.0/gitea-1.24.0-linux-amd64"
curl -sS --fail -o "$E/tmp/exe" "$arch_url" || fail "downloading $arch_url"
chmod +x "$E/tmp/exe"
[[ $(cut -d' ' -f1 < <(curl -sS --fail "$arch_url.sha256")) == $(sha256sum <"$E/tmp/exe" | cut -d' ' -f1) ]] ||
  fail "the checksum file does not match the executable"
[[ $(curl -sS --fail "$arch_url.asc") == "-----BEGIN PGP SIGNATURE-----"* ]] || fail "no armored signature"
[[ $(binary_version "$E/tmp/exe") == 1.24.0 ]] || fail "the served executable reports '$(binary_version "$E/tmp/exe")'"
rm -f "$E/tmp/exe"

# A unit deployed by hand runs as its user once systemd has reloaded.
useradd --system --user-group --home-dir /var/lib/gitea --shell /usr/sbin/nologin git
mkdir -p /etc/gitea /var/lib/gitea
cp "$(make_gitea 1.24.0)" /usr/local/bin/gitea
printf '[server]\nHTTP_PORT = 3000\n' >/etc/gitea/app.ini
chown -R git:git /etc/gitea /var/lib/gitea
cat >/etc/systemd/system/gitea.service <<'UNIT'
[Unit]
Description=Gitea (Git with a cup of tea)

[Service]
Type=simple
User=git
Group=git
WorkingDirectory=/var/lib/gitea
ExecStart=/usr/local/bin/gitea web --config /etc/gitea/app.ini
Environment=USER=git HOME=/var/lib/gitea GITEA_WORK_DIR=/var/lib/gitea
AmbientCapabilities=CAP_NET_BIND_SERVICE

[Install]
WantedBy=multi-user.target
UNIT

# host_state against $E/before misses nothing that keeps a file's size, mode
# and owner: contents rewritten in place, a link pointed elsewhere.
missed_change() {  # PATH
  local report
  report="$(failures=0; expect_host_unchanged "$E/before"; echo "failures=$failures")"
  [[ $report == *"$1"*failures=1 ]] || fail "expect_host_unchanged missed the change of $1: $report"
}
printf '[security]\nSECRET_KEY = %s\n' aaaaaaaaaaaaaaaa >/etc/gitea/secrets.ini
ln -s /etc/gitea/app.ini /usr/local/bin/gitea-config-a
host_state >"$E/before"
expect_host_unchanged "$E/before"
printf '[security]\nSECRET_KEY = %s\n' bbbbbbbbbbbbbbbb >/etc/gitea/secrets.ini
missed_change /etc/gitea/secrets.ini
host_state >"$E/before"
ln -sfn /etc/gitea/app.inx /usr/local/bin/gitea-config-a
missed_change /usr/local/bin/gitea-config-a
rm /etc/gitea/secrets.ini /usr/local/bin/gitea-config-a

# The syscall audit of every run bites: a stand-in for the binary that reads
# app.ini and changes its owner by path, through git's /etc/gitea, fails its
# run on each of those calls; one that does the same through a held directory
# without following a link passes.
if [[ $AUDIT == on ]]; then
  printf '#!/bin/sh\ncat /etc/gitea/app.ini >/dev/null\nchown git:git /etc/gitea/app.ini\n' >"$E/tmp/by-path"
  cat >"$E/tmp/held" <<'PY'
import os
d = os.open("/etc/gitea", os.O_RDONLY | os.O_NOFOLLOW | os.O_DIRECTORY)
f = os.open("app.ini", os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK, dir_fd=d)
os.fchown(f, -1, -1)
PY
  chmod 0755 "$E/tmp/by-path"
  report="$(failures=0; HOVREL_EXE=$E/tmp/by-path; hovrel; echo "status=$status failures=$failures")"
  for want in 'follow: opens without O_NOFOLLOW "app.ini" in git'"'"'s /etc/gitea' \
    'block: opens without O_NONBLOCK "app.ini" in git'"'"'s /etc/gitea' \
    'follow: fchownat without AT_SYMLINK_NOFOLLOW follows a link at "app.ini" in git'"'"'s /etc/gitea' \
    'status=0 failures=1'; do
    [[ $report == *"$want"* ]] || fail "the audit missed '$want' in: $report"
  done
  report="$(failures=0; HOVREL_EXE=$audit_python; hovrel "$E/tmp/held"; echo "status=$status failures=$failures")"
  [[ $report == *"status=0 failures=0" ]] || fail "the audit reported calls through a held directory: $report"
fi

# Before a daemon-reload systemd does not know the file.
"$BIN/hovrel_e2e_systemd" call StartUnit gitea.service >/dev/null
expect_unit gitea.service ActiveState inactive
"$BIN/hovrel_e2e_systemd" call Reload || fail "reload"
expect_unit gitea.service LoadState loaded
expect_unit gitea.service UnitFileState disabled
expect_unit gitea.service AmbientCapabilities 1024
"$BIN/hovrel_e2e_systemd" call StartUnit gitea.service >/dev/null || fail "start"
expect_unit gitea.service ActiveState active
main_pid="$(unit_prop gitea.service MainPID)"
[[ $(stat -c %U "/proc/$main_pid") == git ]] || fail "the service runs as $(stat -c %U "/proc/$main_pid")"
wait_for 10 http_get 3000 /api/healthz >/dev/null 2>&1 || fail "the fake Gitea never answered"
expect_gitea_serving 1.24.0

# A job told to fail fails, and leaves the unit failed.
touch "$E/control/fail-RestartUnit-gitea.service"
"$BIN/hovrel_e2e_systemd" call RestartUnit gitea.service >/dev/null
expect_unit gitea.service ActiveState failed
rm "$E/control/fail-RestartUnit-gitea.service"
"$BIN/hovrel_e2e_systemd" call RestartUnit gitea.service >/dev/null
expect_unit gitea.service ActiveState active
"$BIN/hovrel_e2e_systemd" call StopUnit gitea.service >/dev/null
expect_unit gitea.service ActiveState inactive
kill -0 "$main_pid" 2>/dev/null && fail "process $main_pid survived the stop"

# Restart= starts a service that exits at once again after RestartSec= until
# the start limit refuses it; then every start fails, a stop leaves the unit
# failed, and only a reset of the failed state lets it start again.
cp "$(make_gitea 1.24.0 crash)" /usr/local/bin/gitea
mkdir -p /etc/systemd/system/gitea.service.d
printf '[Unit]\nStartLimitBurst=3\n\n[Service]\nRestart=always\nRestartSec=100ms\n' \
  >/etc/systemd/system/gitea.service.d/50-crash.conf
"$BIN/hovrel_e2e_systemd" call Reload || fail "reload"
# The starts above count within the same window; counted from zero here.
"$BIN/hovrel_e2e_systemd" call ResetFailedUnit gitea.service || fail "reset-failed"
"$BIN/hovrel_e2e_systemd" call StartUnit gitea.service >/dev/null || fail "start"
limit_hit() { [[ $(unit_prop gitea.service Result 2>/dev/null) == start-limit-hit ]]; }
wait_for 10 limit_hit || fail "the crash loop never hit the start limit: Result $(unit_prop gitea.service Result)"
expect_unit gitea.service ActiveState failed
expect_unit gitea.service NRestarts 3
cp "$(make_gitea 1.24.0)" /usr/local/bin/gitea
"$BIN/hovrel_e2e_systemd" call StartUnit gitea.service >/dev/null
expect_unit gitea.service ActiveState failed
"$BIN/hovrel_e2e_systemd" call StopUnit gitea.service >/dev/null
expect_unit gitea.service ActiveState failed
"$BIN/hovrel_e2e_systemd" call ResetFailedUnit gitea.service || fail "reset-failed"
expect_unit gitea.service ActiveState inactive
expect_unit gitea.service Result success
"$BIN/hovrel_e2e_systemd" call StartUnit gitea.service >/dev/null || fail "start after the reset"
expect_unit gitea.service ActiveState active
"$BIN/hovrel_e2e_systemd" call StopUnit gitea.service >/dev/null
expect_unit gitea.service ActiveState inactive
