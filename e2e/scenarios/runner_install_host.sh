# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $err...
# `hovrel runner install --executor host` on an empty host: the verified
# runner executable, its account, work directory and unit, stopped and
# unregistered; the command line's refusals leave the host as it was.

start_release_host runner-2.1.0 runner-2.0.3

before="$E/out/before-refusals"
host_state >"$before"

hovrel runner install --executor Docker
expect_status 1
expect_stderr 'error: invalid --executor "Docker"; one of: host, docker, docker-rootless, podman, dind-rootless'

hovrel runner install
expect_status 1
expect_stderr 'error: --executor is required; one of: host, docker, docker-rootless, podman, dind-rootless'

hovrel runner install --executor host
expect_status 1
expect_stderr 'error: hovrel runner install is destructive; pass --yes to proceed'

hovrel runner install --executor host --yes --to ../x
expect_status 1
expect_stderr 'error: core: building runner asset URLs: runner: invalid version "../x"'
expect_stdout <<'OUT'
==> inspect
    done in *
==> resolve version
    target gitea-runner ../x
    done in *
==> download
OUT
expect_host_unchanged "$before"

hovrel runner install --executor host --yes --to v2.1.0
expect_status 0
expect_no_stderr
expect_stdout <<'OUT'
==> inspect
    done in *
==> resolve version
    target gitea-runner v2.1.0
    done in *
==> download
    done in *
==> system user
    done in *
==> directories
    done in *
==> binary
    done in *
==> service
    done in *
Gitea Actions Runner v2.1.0 installed — register it with `hovrel runner register` to start it
OUT

expect_path /usr/local/bin/gitea-runner 755 root root
[[ $(/usr/local/bin/gitea-runner --version) == "gitea-runner version v2.1.0" ]] ||
  fail "installed runner reports '$(/usr/local/bin/gitea-runner --version)'"
expect_path /var/lib/gitea-runner 750 gitea-runner gitea-runner
IFS=: read -r _ _ _ _ _ home shell < <(getent passwd gitea-runner)
[[ $home == /var/lib/gitea-runner && $shell == /usr/sbin/nologin ]] || fail "gitea-runner user: home $home, shell $shell"
expect_absent /var/lib/gitea-runner/.runner /var/lib/gitea-runner/config.yaml
leftovers="$(find /usr/local/bin "$E/tmp" -name 'hovrel-download-*')"
[[ -z $leftovers ]] || fail "temporary downloads left behind: $leftovers"

# The unit: hovrel's template for the default paths, installed but not run.
expect_path /etc/systemd/system/gitea-runner.service 644 root root
unit="$(cat /etc/systemd/system/gitea-runner.service)"
want_unit="$(cat <<'UNIT'
[Unit]
Description=Gitea Actions runner (act_runner)
Documentation=https://gitea.com/gitea/runner
After=network.target

[Service]
Type=simple
User=gitea-runner
Group=gitea-runner
WorkingDirectory=/var/lib/gitea-runner
ExecStart=/usr/local/bin/gitea-runner daemon
Environment=USER=gitea-runner HOME=/var/lib/gitea-runner
Restart=always
RestartSec=2s

[Install]
WantedBy=multi-user.target
UNIT
)"
[[ $unit == "$want_unit" ]] || fail "gitea-runner.service is not the template's rendering:"$'\n'"$unit"
expect_unit gitea-runner.service LoadState loaded
expect_unit gitea-runner.service ActiveState inactive
[[ $(unit_prop gitea-runner.service UnitFileState) != enabled ]] || fail "gitea-runner.service is enabled"

# A second install finds the runner and takes the unit as its own.
hovrel runner install --executor host --yes --to v2.1.0
expect_status 0
grep -qF '    detected an existing runner install (v2.1.0; work dir /var/lib/gitea-runner) — switching to in-place upgrade semantics' "$out" ||
  fail "the second install did not see the first"
grep -q 'not written by this hovrel' "$out" && fail "the unit hovrel wrote is not taken as its own"
[[ $(cat /etc/systemd/system/gitea-runner.service) == "$unit" ]] || fail "the unit changed on a second install"
