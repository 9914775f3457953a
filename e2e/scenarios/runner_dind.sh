# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $err...
# `hovrel runner install --executor dind-rootless` on a Debian 12 host:
# Docker installed, the runner's container image pulled, the container unit
# deployed and the work directory marked, with no runner account and no host
# executable; a failed pull leaves nothing behind. `hovrel runner register`
# then writes the env-file the container reads and starts the container.

start_release_host runner-2.1.0
debian_host 12
rm -rf /var/lib/docker

touch "$E/control/fail-docker-pull"
hovrel runner install --executor dind-rootless --yes --to v2.1.0
expect_status 1
expect_stderr 'error: core: pulling docker.io/gitea/runner:2.1.0-dind-rootless: exit status 1: Error response from daemon: pull access denied for docker.io/gitea/runner:2.1.0-dind-rootless'
grep -q 'rolling back' "$out" && fail "a failed pull has nothing to roll back"
expect_absent /etc/systemd/system/gitea-runner.service /var/lib/gitea-runner/.hovrel-executor
rm "$E/control/fail-docker-pull"

hovrel runner install --executor dind-rootless --yes --to v2.1.0
expect_status 0
expect_no_stderr
expect_stdout <<'OUT'
==> inspect
    done in *
==> resolve version
    target gitea-runner v2.1.0
    done in *
==> setup-docker
    docker already installed via docker.io — skipping package install
    docker.service started and enabled
    done in *
==> pull image
    done in *
==> service
    done in *
Gitea Actions Runner (dind-rootless) v2.1.0 installed — register it with `hovrel runner register` to start it
OUT
grep -qx 'pull docker.io/gitea/runner:2.1.0-dind-rootless' "$E/logs/docker.log" ||
  fail "no pull of the runner image: $(cat "$E/logs/docker.log")"
want_unit="$(cat <<UNIT
[Unit]
Description=Gitea Actions Runner (dind-rootless container)
Documentation=https://docs.gitea.com/usage/actions/act-runner
After=docker.service network-online.target
Requires=docker.service
Wants=network-online.target

[Service]
# The runner lives entirely in this container, which runs its own rootless
# Docker-in-Docker; the host's docker.sock is not mounted.
# The registration env-file /var/lib/gitea-runner/registration.env is written by "hovrel runner register".
# The container registers itself from it on first start and keeps its state in
# the volume gitea-runner-data, so restarts do not register again.
ExecStartPre=-/usr/bin/docker rm -f gitea-runner-dind
ExecStart=/usr/bin/docker run --rm --name gitea-runner-dind \\
	--privileged \\
	--security-opt apparmor=unconfined \\
	--env-file /var/lib/gitea-runner/registration.env \\
	-v gitea-runner-data:/data \\
	docker.io/gitea/runner:2.1.0-dind-rootless
ExecStop=/usr/bin/docker stop gitea-runner-dind
Restart=on-failure
RestartSec=5
# Pulling and booting the container can take a while; systemd must not time it out.
TimeoutStartSec=0

[Install]
WantedBy=multi-user.target
UNIT
)"
[[ $(cat /etc/systemd/system/gitea-runner.service) == "$want_unit" ]] ||
  fail "gitea-runner.service is not the container template's rendering:"$'\n'"$(cat /etc/systemd/system/gitea-runner.service)"
expect_path /var/lib/gitea-runner/.hovrel-executor 644 root root
[[ $(od -An -c /var/lib/gitea-runner/.hovrel-executor | tr -d ' ') == 'dind-rootless\n' ]] ||
  fail "marker: $(od -An -c /var/lib/gitea-runner/.hovrel-executor)"
[[ $(stat -c %s /var/lib/gitea-runner/.hovrel-executor) == 14 ]] || fail "the marker is not 14 bytes"
getent passwd gitea-runner >/dev/null && fail "a gitea-runner account was created for a container"
expect_absent /usr/local/bin/gitea-runner
expect_unit gitea-runner.service ActiveState inactive

printf 'tok-dind-1\n' >"$E/token"
hovrel runner register --instance http://127.0.0.1:3000 --token-file "$E/token" --name "sandbox dind" --yes
expect_status 0
expect_no_stderr
expect_stdout <<'OUT'
==> preflight
    done in *
==> register
    done in *
==> start
    done in *
==> enable
    done in *
==> health check
    done in *
runner registered with http://127.0.0.1:3000 and started (dind-rootless)
OUT
expect_path /var/lib/gitea-runner/registration.env 600 root root
[[ $(cat /var/lib/gitea-runner/registration.env) == $'GITEA_INSTANCE_URL=http://127.0.0.1:3000\nGITEA_RUNNER_REGISTRATION_TOKEN=tok-dind-1\nGITEA_RUNNER_NAME=sandbox dind' ]] ||
  fail "registration.env: $(cat /var/lib/gitea-runner/registration.env)"
expect_unit gitea-runner.service ActiveState active
expect_unit gitea-runner.service UnitFileState enabled
grep -qF 'env-file /var/lib/gitea-runner/registration.env: GITEA_INSTANCE_URL GITEA_RUNNER_REGISTRATION_TOKEN GITEA_RUNNER_NAME' \
  "$E/logs/docker-run.log" || fail "the container did not get the env-file: $(cat "$E/logs/docker-run.log" 2>&1)"
grep -qF tok-dind-1 "$out" "$err" "$E/logs/docker.log" && fail "the token reached the output or docker's argv"
expect_absent /var/lib/gitea-runner/.runner /var/lib/gitea-runner/config.yaml

# A line break in a value would add variables to the env-file.
hovrel runner register --instance http://127.0.0.1:3000 --token-file "$E/token" --name $'a\nGITEA_X=1' --yes
expect_status 1
expect_stderr 'error: core: dind-rootless register: --name must not contain CR, LF or NUL'
