# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $status...
# One key at a time: set with a dry run and for real, toggle a boolean, read
# keys back with and without defaults; an app.ini owned by root:git stays so;
# a secret's value is never printed.

start_release_host 1.24.0
install_gitea 1.24.0
# Each change restarts Gitea; this scenario makes more of them within ten
# seconds than systemd's default start limit allows, which is not its subject.
mkdir -p /etc/systemd/system/gitea.service.d
printf '[Unit]\nStartLimitBurst=100\n' >/etc/systemd/system/gitea.service.d/50-start-limit.conf
"$BIN/hovrel_e2e_systemd" call Reload >/dev/null

host_state >"$E/before"
hovrel config set server.DOMAIN git.example.org --dry-run
expect_status 0
expect_stdout <<'OUT'
==> parse current
    done in *
==> diff
    1 change(s):
      \[server\] DOMAIN: "localhost" → "git.example.org" (changed)
    done in *
dry-run: 1 change(s) — no files written
OUT
expect_host_unchanged "$E/before"

hovrel config set server.DOMAIN git.example.org --yes
expect_status 0
expect_no_stderr
expect_stdout <<'OUT'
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
set [[]server] DOMAIN = "git.example.org" in /etc/gitea/app.ini
OUT
expect_gitea_serving 1.24.0

hovrel config toggle security.INSTALL_LOCK --yes
expect_status 0
expect_stdout <<'OUT'
==> parse current
    done in *
==> diff
    1 change(s):
      \[security\] INSTALL_LOCK: "true" → "false" (changed)
    done in *
==> apply
    backup written to /etc/gitea/app.ini.bak
    done in *
==> restart + health check
    gitea.service restarted
    Gitea is responding again
    done in *
set [[]security] INSTALL_LOCK = "false" in /etc/gitea/app.ini
OUT

hovrel config get server.DOMAIN
expect_status 0
expect_stdout <<'OUT'
git.example.org
OUT
hovrel config get server.DOMAIN --show-defaults
expect_status 0
expect_stdout <<'OUT'
[[]server] DOMAIN = git.example.org (default: localhost)
OUT
hovrel config get server.LANDING_PAGE
expect_status 1
expect_stderr "error: [[]server] LANDING_PAGE not set in app.ini (use --show-defaults to show Gitea's default)"
hovrel config get
expect_status 0
grep -qx '\[server\] DOMAIN = git.example.org (default: localhost)' "$out" || fail "bare get lacks DOMAIN"
grep -q '(default)$' "$out" && fail "bare get lists keys at their default"
hovrel config get --show-defaults
expect_status 0
grep -qx '\[server\] LANDING_PAGE = home (default)' "$out" || fail "--show-defaults lacks LANDING_PAGE"

# An app.ini another account owns keeps its owner through a change.
chown root:git /etc/gitea/app.ini
hovrel config set server.DOMAIN git2.example.org --yes
expect_status 0
expect_path /etc/gitea/app.ini 640 root git
expect_path /etc/gitea/app.ini.bak 640 root git

# A secret is written but shown only masked.
hovrel config set storage.MINIO_SECRET_ACCESS_KEY s3cr3t --yes
expect_status 0
expect_stdout <<'OUT'
==> parse current
    done in *
==> diff
    1 change(s):
      \[storage\] MINIO_SECRET_ACCESS_KEY: "\*\*\*\*\*\*\*\*" (added)
    done in *
==> apply
    backup written to /etc/gitea/app.ini.bak
    done in *
==> restart + health check
    gitea.service restarted
    Gitea is responding again
    done in *
set [[]storage] MINIO_SECRET_ACCESS_KEY = "\*\*\*\*\*\*\*\*" in /etc/gitea/app.ini
OUT
grep -q '^MINIO_SECRET_ACCESS_KEY *= s3cr3t$' /etc/gitea/app.ini || fail "the secret was not written"
hovrel config get storage.MINIO_SECRET_ACCESS_KEY
expect_status 0
expect_stdout <<'OUT'
\*\*\*\*\*\*\*\*
OUT
hovrel config get
! grep -q s3cr3t "$out" "$err" || fail "config get printed the secret"

# Refusals: a safe key, a value that is no boolean.
hovrel config set security.SECRET_KEY x --yes
expect_status 1
expect_stderr 'error: core: [[]security] SECRET_KEY is managed by hovrel secrets; try: hovrel secrets rotate <TYPE>'
hovrel config set server.OFFLINE_MODE yes --yes
expect_status 0
hovrel config toggle server.OFFLINE_MODE --yes
expect_status 1
expect_stderr 'error: core: [[]server] OFFLINE_MODE = "yes" is not a boolean (ParseBool: parsing "yes": invalid syntax); use `hovrel config set` for non-bool values'
