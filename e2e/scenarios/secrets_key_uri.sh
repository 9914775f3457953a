# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $err...
# A SECRET_KEY kept in a SECRET_KEY_URI file that is a symbolic link or a
# FIFO: the re-encrypting rotation stops in "preflight" naming the file,
# without hanging on the FIFO, and the host stays as it was. A dry run does
# not read the key through the link either, and says so naming it.

rotation_host

printf '%s\n' "$GITEA_BUILTIN_KEY" >/etc/gitea/secret_key.real
chmod 0600 /etc/gitea/secret_key.real
sed -i 's|^\[security\]$|[security]\nSECRET_KEY_URI = file:///etc/gitea/secret_key|' /etc/gitea/app.ini
grep -qxF 'SECRET_KEY_URI = file:///etc/gitea/secret_key' /etc/gitea/app.ini || die "app.ini: no SECRET_KEY_URI"

for kind in symlink fifo; do
  rm -f /etc/gitea/secret_key
  if [[ $kind == symlink ]]; then
    ln -s /etc/gitea/secret_key.real /etc/gitea/secret_key
    want="error: core: refusing to rewrite the SECRET_KEY_URI file /etc/gitea/secret_key: it is a symbolic link"
  else
    mkfifo -m 0600 /etc/gitea/secret_key
    want="error: core: determining the current SECRET_KEY: resolving SECRET_KEY: reading \\[security\\] SECRET_KEY_URI (/etc/gitea/secret_key): open /etc/gitea/secret_key: not a regular file"
  fi
  before="$E/out/before-$kind"
  host_state >"$before"
  db_before="$(db_state)"
  started=$SECONDS
  hovrel secrets rotate SECRET_KEY --reencrypt --yes --template "$ROTATION_TEMPLATE"
  ((SECONDS - started < 30)) || fail "$kind: the rotation took $((SECONDS - started))s"
  expect_status 1
  expect_stderr "$want"
  expect_stdout <<'OUT'
==> preflight
OUT
  expect_host_unchanged "$before"
  [[ $(db_state) == "$db_before" ]] || fail "$kind: the database changed"
  expect_rows_under "$GITEA_BUILTIN_KEY"
  expect_gitea_serving 1.24.0
done

rm -f /etc/gitea/secret_key
ln -s /etc/gitea/secret_key.real /etc/gitea/secret_key
host_state >"$E/out/before-dry-run"
db_before="$(db_state)"
hovrel secrets rotate SECRET_KEY --dry-run --template "$ROTATION_TEMPLATE"
expect_status 1
expect_stderr "error: core: dry-run: determining the current SECRET_KEY: resolving SECRET_KEY: reading \\[security\\] SECRET_KEY_URI (/etc/gitea/secret_key): it is a symbolic link in a directory that another account can write, and hovrel reads no key through it — put the key file itself at /etc/gitea/secret_key"
expect_host_unchanged "$E/out/before-dry-run"
[[ $(db_state) == "$db_before" ]] || fail "dry run: the database changed"
expect_gitea_serving 1.24.0
