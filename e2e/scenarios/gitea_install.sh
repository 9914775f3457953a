# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# `hovrel gitea install --yes` on an empty host: the latest release is
# downloaded, verified and installed as a running, enabled, healthy service.

start_release_host 1.23.4 1.24.0 1.22.9

hovrel gitea install --yes
expect_status 0
expect_no_stderr
expect_stdout <<'OUT'
==> preflight
    done in *
==> inspect
    done in *
==> resolve version
    installing Gitea v1.24.0
    done in *
==> download
    done in *
==> system user
    done in *
==> directories
    done in *
==> binary
    done in *
==> config
    done in *
==> service
    done in *
==> start
    done in *
==> health check
    done in *
==> enable
    done in *
Gitea v1.24.0 installed
OUT
grep -qE '^    download: 100%$' "$out" || fail "no download progress reaching 100%"

# The service runs the new release as git, answers, and starts at boot.
expect_unit gitea.service ActiveState active
expect_unit gitea.service UnitFileState enabled
main_pid="$(unit_prop gitea.service MainPID)"
[[ $(stat -c %U "/proc/$main_pid" 2>&1) == git ]] || fail "Gitea runs as $(stat -c %U "/proc/$main_pid" 2>&1)"
expect_gitea_serving 1.24.0

# Files, modes and owners.
expect_path /usr/local/bin/gitea 755 root root
[[ $(binary_version /usr/local/bin/gitea) == 1.24.0 ]] || fail "installed executable reports '$(binary_version /usr/local/bin/gitea)'"
expect_path /etc/gitea/app.ini 640 git git
expect_path /etc/gitea 750 git git
expect_path /var/lib/gitea 750 git git
expect_path /var/log/gitea 750 git git
IFS=: read -r _ _ _ _ _ home shell < <(getent passwd git)
[[ $home == /var/lib/gitea && $shell == /usr/sbin/nologin ]] || fail "git user: home $home, shell $shell"
leftovers="$(find /usr/local/bin "$E/tmp" -name 'hovrel-download-*')"
[[ -z $leftovers ]] || fail "temporary downloads left behind: $leftovers"

# The unit is ours: hovrel's template for the default paths, which a second
# inspection takes as its own (no "not written by this hovrel" note).
expect_path /etc/systemd/system/gitea.service 644 root root
unit="$(cat /etc/systemd/system/gitea.service)"
for line in "User=git" "Group=git" "WorkingDirectory=/var/lib/gitea" \
  "ExecStart=/usr/local/bin/gitea web --config /etc/gitea/app.ini" \
  "Environment=USER=git HOME=/var/lib/gitea GITEA_WORK_DIR=/var/lib/gitea"; do
  grep -qxF "$line" <<<"$unit" || fail "gitea.service has no line '$line'"
done
hovrel gitea upgrade --yes --to v1.24.0
expect_status 0
grep -q 'not written by this hovrel' "$out" && fail "the unit hovrel wrote is not taken as its own"
grep -q '^    preserving the existing gitea.service' "$out" && fail "the unit hovrel wrote was preserved as foreign"
expect_gitea_serving 1.24.0
