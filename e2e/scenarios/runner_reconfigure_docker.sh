# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $err...
# A registered host runner moved to the docker executor with a fresh token:
# stopped, Docker set up, registered again, started and checked; the old
# registration is then deleted through Gitea's admin API (found on its second
# page), the unit file stays byte for byte, and neither token is shown.

start_release_host 1.24.0 runner-2.1.0
debian_host 12
# No Docker data directory yet: the disk-space probe has nothing to judge.
rm -rf /var/lib/docker
install_gitea 1.24.0

hovrel runner install --executor host --yes --to v2.1.0
expect_status 0

token1=tok-20-first-a1b2 token2=tok-20-second-c3d4 admin=adm-20-pat-e5f6
printf '%s\n%s\n' "$token1" "$token2" >"$E/control/runner-tokens"
printf '%s\n' "$admin" >"$E/control/admin-token"
printf '%s\n' "$token1" >"$E/token1"
printf '%s\n' "$token2" >"$E/token2"
printf '  %s\n' "$admin" >"$E/admin"
chmod 0600 "$E/token1" "$E/token2" "$E/admin"

hovrel runner register --instance http://127.0.0.1:3000 --token-file "$E/token1" --yes
expect_status 0
runner_uuid() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["uuid"])' /var/lib/gitea-runner/.runner; }
old="$(runner_uuid)"
cp /etc/systemd/system/gitea-runner.service "$E/unit.before"

hovrel runner reconfigure --executor docker --instance http://127.0.0.1:3000 --token-file "$E/token2" \
  --admin-token-file "$E/admin" --yes
expect_status 0
expect_no_stderr
expect_stdout <<OUT
==> preflight
    reconfigure target: /usr/local/bin/gitea-runner (unit gitea-runner.service, was-active=true)
    done in *
==> stop
    done in *
==> setup-docker
    warning: Docker mode mounts docker.sock into every job container. Anyone who can write workflows on this Gitea instance effectively has root on this runner host. Confirm only if all repositories that can target this runner are trusted. Consider --executor=docker-rootless or --executor=dind-rootless for safer defaults.
    installing \[docker.io\] via debian
    docker.service started and enabled
    verifying container egress (docker run --rm alpine wget https://www.cloudflare.com/cdn-cgi/trace ...)
    container egress OK
    done in *
==> register
    done in *
==> ownership
    done in *
==> config
    /var/lib/gitea-runner/config.yaml already exists — leaving it untouched
    done in *
==> start
    done in *
==> health check
    done in *
    cleaning up old runner registration uuid=$old via admin API
    old runner registration deleted
runner reconfigured to docker
OUT

new="$(runner_uuid)"
[[ $new != "$old" && $new =~ ^[0-9a-f-]{36}$ ]] || fail ".runner does not hold a new registration: $new (old $old)"
expect_path /var/lib/gitea-runner/.runner 640 gitea-runner gitea-runner
cmp -s "$E/unit.before" /etc/systemd/system/gitea-runner.service || fail "the unit file changed"
expect_unit gitea-runner.service ActiveState active
expect_unit docker.service ActiveState active
id -nG gitea-runner | tr ' ' '\n' | grep -qx docker || fail "gitea-runner is not in the docker group"

# Gitea now knows the new registration only.
listed="$(python3 - "$admin" <<'PY'
import json, sys, urllib.request
uuids, page = [], 1
while True:
    req = urllib.request.Request("http://127.0.0.1:3000/api/v1/admin/runners?page=%d" % page,
                                 headers={"Authorization": "token " + sys.argv[1]})
    body = json.load(urllib.request.urlopen(req, timeout=10))
    uuids += [r["uuid"] for r in body["runners"]]
    if not body["runners"] or len(uuids) >= body["total_count"]:
        break
    page += 1
print(" ".join(uuids))
PY
)"
[[ $listed == "$new" ]] || fail "Gitea lists '$listed', want only '$new'"

grep -qF -e "$token1" -e "$token2" -e "$admin" "$out" "$err" && fail "a token reached the output"
grep -qF "$admin" "$E/logs/runner-register.log" && fail "the admin token reached the runner"
true
