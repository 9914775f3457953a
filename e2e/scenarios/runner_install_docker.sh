# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $err...
# `hovrel runner install --executor docker` on a Debian 12 host without
# Docker: docker.io installed through apt-get, docker.service started and
# enabled, the runner account in the docker group, then the runner itself.

start_release_host runner-2.1.0
debian_host 12
# No Docker data directory yet: the disk-space probe has nothing to judge
# (its findings depend on the machine's free space).
rm -rf /var/lib/docker

hovrel runner install --executor docker --yes --to v2.1.0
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
==> setup-docker
    warning: Docker mode mounts docker.sock into every job container. Anyone who can write workflows on this Gitea instance effectively has root on this runner host. Confirm only if all repositories that can target this runner are trusted. Consider --executor=docker-rootless or --executor=dind-rootless for safer defaults.
    installing \[docker.io\] via debian
    docker.service started and enabled
    verifying container egress (docker run --rm alpine wget https://www.cloudflare.com/cdn-cgi/trace ...)
    container egress OK
    done in *
==> directories
    done in *
==> binary
    done in *
==> service
    done in *
Gitea Actions Runner v2.1.0 installed — register it with `hovrel runner register` to start it
OUT

expect_unit docker.service ActiveState active
expect_unit docker.service UnitFileState enabled
id -nG gitea-runner | tr ' ' '\n' | grep -qx docker || fail "gitea-runner is not in the docker group: $(id -nG gitea-runner)"
[[ $(cat "$E/logs/apt-get.log") == "update -q"$'\n'"install -y -q --no-install-recommends docker.io" ]] ||
  fail "apt-get calls: $(cat "$E/logs/apt-get.log")"
grep -q '^run ' "$E/logs/docker.log" || fail "no egress probe container was run"
expect_path /usr/local/bin/gitea-runner 755 root root
grep -q DOCKER_HOST /etc/systemd/system/gitea-runner.service && fail "the docker executor uses the system socket, not DOCKER_HOST"
expect_unit gitea-runner.service ActiveState inactive
