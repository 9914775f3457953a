# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $err...
# A host runner registered against the local Gitea with a token file: the
# runner's own "register" gets --token-file, .runner and a baseline
# config.yaml go to the runner account, the unit runs and is enabled; a
# refused token never shows in the output; `runner config generate` refuses
# an existing config.yaml and with --force keeps a backup.

start_release_host 1.24.0 runner-2.1.0
install_gitea 1.24.0

hovrel runner install --executor host --yes --to v2.1.0
expect_status 0

token=tok-19-good-a1b2c3
printf '%s\n' "$token" >"$E/control/runner-tokens"
printf '  %s\n\n' "$token" >"$E/token"
chmod 0600 "$E/token"

hovrel runner register --instance http://127.0.0.1:3000 --token-file "$E/token"
expect_status 1
expect_stderr 'error: hovrel runner register is destructive; pass --yes to proceed'

hovrel runner register --instance http://127.0.0.1:3000 --yes
expect_status 1
expect_stderr 'error: exactly one of the flags "token", "token-file" must be set, none was'

hovrel runner register --instance http://127.0.0.1:3000 --token-file "$E/token" --yes
expect_status 0
expect_no_stderr
expect_stdout <<'OUT'
==> preflight
    done in *
==> register
    done in *
==> ownership
    done in *
==> config
    generated baseline /var/lib/gitea-runner/config.yaml via `gitea-runner generate-config` — every Runner 2.x key is documented inline; edit it freely, hovrel will never overwrite it without --force
    done in *
==> start
    done in *
==> health check
    done in *
==> enable
    done in *
runner registered with http://127.0.0.1:3000 and started
OUT

expect_path /var/lib/gitea-runner/.runner 640 gitea-runner gitea-runner
uuid="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["uuid"])' /var/lib/gitea-runner/.runner)"
[[ $uuid =~ ^[0-9a-f-]{36}$ ]] || fail ".runner holds no issued uuid: $uuid"
expect_path /var/lib/gitea-runner/config.yaml 640 gitea-runner gitea-runner
/usr/local/bin/gitea-runner generate-config | cmp -s - /var/lib/gitea-runner/config.yaml ||
  fail "config.yaml is not the runner's own baseline"
expect_unit gitea-runner.service ActiveState active
expect_unit gitea-runner.service UnitFileState enabled
grep -q '"--token-file", "/var/lib/gitea-runner/.hovrel-register-token-' "$E/logs/runner-register.log" ||
  fail "the runner did not get --token-file: $(cat "$E/logs/runner-register.log")"
grep -qF "$token" "$E/logs/runner-register.log" "$out" "$err" && fail "the token reached argv or the output"
leftovers="$(find /var/lib/gitea-runner -name '.hovrel-register-token-*')"
[[ -z $leftovers ]] || fail "token files left behind: $leftovers"

# Registered already: refused before the runner runs.
hovrel runner register --instance http://127.0.0.1:3000 --token used-elsewhere --yes
expect_status 1
expect_stderr 'error: core: /var/lib/gitea-runner/.runner already exists — pass --force to re-register (the runner is already known to Gitea)'

# The token is good once: a second use is refused by Gitea, and the runner's
# echo of it is redacted.
hovrel runner register --instance http://127.0.0.1:3000 --token-file "$E/token" --force --yes
expect_status 1
grep -qF 'stderr: Error: failed to register runner with token [redacted]: 403' "$err" ||
  fail "the refusal does not show the redacted token: $(cat "$err")"
grep -qF "$token" "$out" "$err" && fail "the refused token reached the output"
expect_absent /var/lib/gitea-runner/.runner
leftovers="$(find /var/lib/gitea-runner -name '.hovrel-register-token-*')"
[[ -z $leftovers ]] || fail "token files left behind: $leftovers"

# config.yaml: kept without --force, replaced with a backup with it.
printf 'edited: by hand\n' >/var/lib/gitea-runner/config.yaml
hovrel runner config generate
expect_status 1
expect_stderr 'error: core: /var/lib/gitea-runner/config.yaml already exists — pass --force to overwrite (a timestamped backup is kept)'
[[ $(cat /var/lib/gitea-runner/config.yaml) == 'edited: by hand' ]] || fail "config.yaml changed without --force"

hovrel runner config generate --force
expect_status 0
expect_no_stderr
backup="$(find /var/lib/gitea-runner -name 'config.yaml.*.bak')"
[[ $backup =~ ^/var/lib/gitea-runner/config\.yaml\.[0-9]{8}T[0-9]{6}Z\.bak$ ]] || fail "backup name: $backup"
expect_stdout <<OUT
==> preflight
    backed up existing /var/lib/gitea-runner/config.yaml to $backup
    done in *
==> generate
    done in *
generated baseline /var/lib/gitea-runner/config.yaml via \`gitea-runner generate-config\` (previous file backed up to $backup)
OUT
[[ $(cat "$backup") == 'edited: by hand' ]] || fail "the backup does not hold the old bytes"
expect_path "$backup" 640 root root
expect_path /var/lib/gitea-runner/config.yaml 640 gitea-runner gitea-runner
