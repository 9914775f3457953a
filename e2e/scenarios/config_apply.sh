# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $status...
# Template apply on an installed host: a dry run changes nothing, a template
# adding a secret is refused after the diff without showing it, a good
# template applies and Gitea answers, and a template that keeps Gitea from
# starting is rolled back to the exact previous file.

start_release_host 1.24.0
install_gitea 1.24.0
cp -p /etc/gitea/app.ini "$E/app.ini.installed"
# shellcheck disable=SC2016 # the placeholder is for the template
sed 's/^\(DOMAIN *= \).*/\1${DOMAIN}/' /etc/gitea/app.ini >"$E/domain.tmpl"

# A dry run shows the diff and writes nothing.
host_state >"$E/before"
hovrel config apply --template "$E/domain.tmpl" --var DOMAIN=git.example.org --dry-run
expect_status 0
expect_no_stderr
expect_stdout <<'OUT'
==> render template
    template /run/hovrel-e2e/domain.tmpl (* bytes), 1 variable(s)
    done in *
==> parse current
    done in *
==> diff
    1 change(s):
      \[server\] DOMAIN: "localhost" → "git.example.org" (changed)
    done in *
dry-run: 1 change(s) — no files written
OUT
expect_host_unchanged "$E/before"

# A secret in a template is refused after the diff; its value shows nowhere.
{ cat /etc/gitea/app.ini; printf '\n[security]\nSECRET_KEY = e2e-s3cr3t-value\n'; } >"$E/secret.tmpl"
hovrel config apply --template "$E/secret.tmpl" --yes
expect_status 1
expect_stderr 'error: core: template would modify 1 safe key(s) that hovrel manages separately: \[\[security\] SECRET_KEY\] — remove them from the template; use `hovrel secrets rotate` to rotate secrets'
expect_stdout <<'OUT'
==> render template
    template /run/hovrel-e2e/secret.tmpl (* bytes), 0 variable(s)
    done in *
==> parse current
    done in *
==> diff
    1 change(s):
      \[security\] SECRET_KEY: "\*\*\*\*\*\*\*\*" (added)
    done in *
OUT
! grep -q e2e-s3cr3t-value "$out" "$err" || fail "the secret's value was printed"
expect_host_unchanged "$E/before"

# A template with a variable applies, restarts Gitea, and Gitea answers.
hovrel config apply --template "$E/domain.tmpl" --var DOMAIN=git.example.org --yes
expect_status 0
expect_no_stderr
expect_stdout <<'OUT'
==> render template
    template /run/hovrel-e2e/domain.tmpl (* bytes), 1 variable(s)
    done in *
==> parse current
    done in *
==> diff
    1 change(s):
      \[server\] DOMAIN: "localhost" → "git.example.org" (changed)
    done in *
==> apply
    backup written to /etc/gitea/app.ini.bak
    done in *
==> restart + health check
    gitea.service restarted
    Gitea is responding again
    done in *
applied 1 change(s) to /etc/gitea/app.ini
OUT
grep -q '^DOMAIN *= git.example.org$' /etc/gitea/app.ini || fail "DOMAIN not written"
cmp -s /etc/gitea/app.ini.bak "$E/app.ini.installed" || fail "the backup is not the previous app.ini"
expect_path /etc/gitea/app.ini 640 git git
expect_path /etc/gitea/app.ini.bak 640 git git
expect_gitea_serving 1.24.0

# A port Gitea cannot use: it exits, the health check gives up, and the
# previous app.ini comes back byte for byte with its mode and owner.
cp -p /etc/gitea/app.ini "$E/app.ini.good"
sed 's/^\(HTTP_PORT *= \).*/\1not-a-port/' /etc/gitea/app.ini >"$E/port.tmpl"
hovrel config apply --template "$E/port.tmpl" --yes
expect_status 1
expect_stderr 'error: core: ping after restart: *'
expect_stdout <<'OUT'
==> render template
    template /run/hovrel-e2e/port.tmpl (* bytes), 0 variable(s)
    done in *
==> parse current
    done in *
==> diff
    1 change(s):
      \[server\] HTTP_PORT: "3000" → "not-a-port" (changed)
    done in *
==> apply
    backup written to /etc/gitea/app.ini.bak
    done in *
==> restart + health check
    gitea.service restarted
    warning: rollback: restoring /etc/gitea/app.ini.bak → /etc/gitea/app.ini
OUT
cmp -s /etc/gitea/app.ini "$E/app.ini.good" || fail "app.ini is not the previous file"
expect_path /etc/gitea/app.ini 640 git git
expect_absent /etc/gitea/app.ini.tmp
wait_for 10 http_get 3000 /api/healthz >/dev/null 2>&1 || fail "Gitea does not answer after the rollback"
expect_gitea_serving 1.24.0
