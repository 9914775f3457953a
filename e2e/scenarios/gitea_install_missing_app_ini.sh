# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $err...
# `hovrel gitea install` on a host whose app.ini went while its data stayed
# writes a default app.ini. Without a SECRET_KEY that would run Gitea on its
# built-in key over rows under the rotation's key: the default names the key
# the rows are under, secrets.ini's, when every row opens under it, and the
# install is refused with nothing changed while they are under another.

rotated_host
cp /etc/gitea/secrets.ini "$E/secrets.ini"
rm /etc/gitea/app.ini

# secrets.ini made again since: the rows' key is in the keeper alone.
sed -i "s/^SECRET_KEY *=.*/SECRET_KEY = a-key-no-row-is-under/" /etc/gitea/secrets.ini
host_state >"$E/before"
db_before="$(db_state)"
hovrel gitea install --yes --to v1.24.0
expect_status 1
expect_stderr "error: core: app.ini is missing and a default one would run Gitea with the SECRET_KEY of /etc/gitea/secrets.ini, and 5 value(s) in Gitea's database are under another SECRET_KEY than the one Gitea would run with (1 Actions secrets, 1 2FA seeds, 1 webhook auth headers, 1 LDAP bind passwords, 1 migration task credentials under the key held in /var/lib/hovrel/keys) — nothing was changed; put back an app.ini that names the SECRET_KEY they are under (\`hovrel restore\` puts back a backup's), then re-run"
expect_host_unchanged "$E/before"
[[ $(db_state) == "$db_before" ]] || fail "the database changed"
expect_rows_under "$new_key"
expect_unit gitea.service ActiveState active

cp "$E/secrets.ini" /etc/gitea/secrets.ini
hovrel gitea install --yes --to v1.24.0
expect_status 0
expect_no_stderr
[[ $(ini_value /etc/gitea/app.ini security SECRET_KEY) == "$new_key" ]] ||
  fail "the default app.ini names another SECRET_KEY: $(cat /etc/gitea/app.ini)"
expect_rows_under "$new_key"
expect_gitea_serving 1.24.0
