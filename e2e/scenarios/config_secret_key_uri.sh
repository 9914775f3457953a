# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $err...
# Gitea reads its SECRET_KEY from a key file named by [security]
# SECRET_KEY_URI. Naming another file switches the key the encrypted rows
# are under as surely as setting SECRET_KEY: `config set`, `config toggle`
# and a template that changes or drops the key file are refused before
# anything is written, and the rows stay readable under the key in force.

rotation_host
printf '%s\n' "$GITEA_BUILTIN_KEY" >/etc/gitea/secret_key
chmod 0600 /etc/gitea/secret_key
chown git:git /etc/gitea/secret_key
printf '%s\n' 'another-key-entirely' >/etc/gitea/other_key
chmod 0600 /etc/gitea/other_key
sed -i 's|^\[security\]$|[security]\nSECRET_KEY_URI = file:///etc/gitea/secret_key|' /etc/gitea/app.ini
grep -qxF 'SECRET_KEY_URI = file:///etc/gitea/secret_key' /etc/gitea/app.ini || die "app.ini: no SECRET_KEY_URI"

host_state >"$E/before"
refused='error: core: \[security\] SECRET_KEY_URI is managed by hovrel secrets; try: hovrel secrets rotate <TYPE>'
hovrel config set security.SECRET_KEY_URI file:///etc/gitea/other_key --yes
expect_status 1
expect_stderr "$refused"
expect_stdout </dev/null
hovrel config toggle security.SECRET_KEY_URI --yes
expect_status 1
expect_stderr "$refused"
expect_host_unchanged "$E/before"

# A template naming the other file, and one leaving the key file out.
sed 's|^SECRET_KEY_URI = .*|SECRET_KEY_URI = file:///etc/gitea/other_key|' /etc/gitea/app.ini >"$E/other.tmpl"
grep -v '^SECRET_KEY_URI' /etc/gitea/app.ini >"$E/dropped.tmpl"
for tmpl in other dropped; do
  hovrel config apply --template "$E/$tmpl.tmpl" --yes
  expect_status 1
  expect_stderr 'error: core: template would modify 1 safe key(s) that hovrel manages separately: \[\[security\] SECRET_KEY_URI\] — remove them from the template; use `hovrel secrets rotate` to rotate secrets'
  grep -q '^==> apply' "$out" && fail "$tmpl: the template was applied"
done
expect_host_unchanged "$E/before"
expect_rows_under "$GITEA_BUILTIN_KEY"
expect_gitea_serving 1.24.0
