# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $err...
# SECRET_KEY rotations that change nothing: on a Gitea with five encrypted
# rows under its built-in key, the dry run (no --yes needed) lists every row
# it would re-encrypt; a rotation without --reencrypt refuses to orphan them;
# a JWT_SECRET rotation refuses while secrets.ini's SECRET_KEY is not the one
# Gitea runs with; the command line's own refusals start nothing. The host and
# the database stay as they were throughout.

rotation_host

before="$E/out/before"
host_state >"$before"
db_before="$(db_state)"
unchanged() {
  expect_host_unchanged "$before"
  [[ $(db_state) == "$db_before" ]] || fail "the database changed: $(db_state)"
  expect_rows_under "$GITEA_BUILTIN_KEY"
}

hovrel secrets rotate SECRET_KEY --dry-run --template "$ROTATION_TEMPLATE"
expect_status 0
expect_no_stderr
expect_stdout <<'OUT'
==> preflight
    done in *
==> generate
    new value for SECRET_KEY generated
    done in *
==> dry-run classify
    Actions secrets: 0 empty, 0 already under the new key, 1 would be re-encrypted, 0 decrypt under neither key
      would re-encrypt secret id=1
    2FA seeds: 0 empty, 0 already under the new key, 1 would be re-encrypted, 0 decrypt under neither key
      would re-encrypt two_factor id=7
    webhook auth headers: 0 empty, 0 already under the new key, 1 would be re-encrypted, 0 decrypt under neither key
      would re-encrypt webhook id=3
    LDAP bind passwords: 0 empty, 0 already under the new key, 1 would be re-encrypted, 0 decrypt under neither key
      would re-encrypt login_source id=2 field=BindPasswordEncrypt
    migration task credentials: 0 empty, 0 already under the new key, 1 would be re-encrypted, 0 decrypt under neither key
      would re-encrypt task id=5 field=AuthTokenEncrypted
    done in *
dry-run: 5 row(s) would be re-encrypted, 0 changes made
OUT
unchanged

hovrel secrets rotate SECRET_KEY --yes --template "$ROTATION_TEMPLATE"
expect_status 1
expect_stderr "error: core: rotating SECRET_KEY would orphan 5 row(s) of data Gitea cannot migrate itself (1 Actions secrets, 1 2FA seeds, 1 webhook auth headers, 1 LDAP bind passwords, 1 migration task credentials) — Gitea has no key-rotation support (go-gitea/gitea#16832); re-run with --reencrypt to migrate this data safely, or pass --orphan-encrypted-data-i-understand to rotate anyway and accept the data loss"
grep -qxF '==> secret-key guard' "$out" || fail "no guard stage: $(cat "$out")"
unchanged

# app.ini sets no SECRET_KEY, so Gitea runs with its built-in one, which is
# not the generated one in secrets.ini.
hovrel secrets rotate JWT_SECRET --template "$ROTATION_TEMPLATE" --yes
expect_status 1
expect_stderr "error: core: the SECRET_KEY in /etc/gitea/secrets.ini differs from the one Gitea runs with — rotating JWT_SECRET would switch Gitea to it and orphan the data encrypted under the live key; make them agree first (\`hovrel gitea adopt --yes\` copies app.ini's secrets) or rotate SECRET_KEY with --reencrypt"
expect_stdout <<'OUT'
==> preflight
OUT
unchanged

# The command line's refusals: one line, no operation, nothing printed.
refused() {
  expect_status 1
  expect_stderr "error: $1"
  [[ ! -s $out ]] || fail "a refused command printed: $(cat "$out")"
}
hovrel secrets rotate SECRET_KEY --reencrypt --template "$ROTATION_TEMPLATE"
refused "hovrel secrets rotate restarts Gitea; pass --yes to proceed (or --dry-run, which needs no confirmation)"
hovrel secrets rotate secret_key --yes --template "$ROTATION_TEMPLATE"
refused 'unknown secret type "secret_key" (want one of SECRET_KEY, INTERNAL_TOKEN, JWT_SECRET, LFS_JWT_SECRET)'
hovrel secrets rotate SECRET_KEY --yes --template ""
# shellcheck disable=SC2016 # the placeholder is the message's own text
refused '--template is required (the app.ini.tmpl with ${SECRET_KEY} placeholders)'
hovrel secrets rotate SECRET_KEY --dry-run --template "$ROTATION_TEMPLATE" --var DOMAIN
refused '--var "DOMAIN": expected KEY=VALUE'
hovrel secrets generate --force
refused "hovrel secrets generate writes /etc/gitea/secrets.ini; pass --yes to proceed"
unchanged
expect_gitea_serving 1.24.0
