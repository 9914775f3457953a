# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# Copies of a good backup, each tampered with: every restore stops at
# "load backup" with the one error that names what is wrong with that copy,
# and the host stays as it was (no safety copy, no service stopped).

start_release_host 1.24.0
install_gitea 1.24.0
mkdir -p /var/lib/gitea-runner
printf 'runner:\n  capacity: 1\n' >/var/lib/gitea-runner/config.yaml

hovrel backup
expect_status 0
id="$(sed -n 's/^backup \(.*\) created .*/\1/p' "$out")"
[[ -n $id ]] || die "no backup id in: $(cat "$out")"
good=/var/lib/hovrel/backups/$id

# tamper NAME COMMAND: a copy of the good backup named NAME, changed by COMMAND run inside it.
tamper() {
  cp -a "$good" "/var/lib/hovrel/backups/$1"
  (cd "/var/lib/hovrel/backups/$1" && eval "$2") || die "tampering with $1"
}
tamper t-name "sed -i 's|\"name\": \"app.ini\"|\"name\": \"../../../etc/shadow\"|' manifest.json"
tamper t-root "sed -i 's|\"dest\": \"/etc/gitea/app.ini\"|\"dest\": \"/\"|' manifest.json"
tamper t-link "rm app.ini && ln -s /etc/shadow app.ini"
tamper t-gone "rm config.yaml"
tamper t-cut "head -c \$((\$(stat -c %s manifest.json) / 2)) manifest.json >m && mv m manifest.json"
grep -q '"name": "../../../etc/shadow"' /var/lib/hovrel/backups/t-name/manifest.json || die "t-name unchanged"
grep -q '"dest": "/",' /var/lib/hovrel/backups/t-root/manifest.json || die "t-root unchanged"

host_state >"$E/before"
while IFS='|' read -r b want; do
  hovrel restore "$b" --yes
  expect_status 1
  expect_stderr "$want"  # no pattern characters in the texts: matched exactly
  expect_stdout <<'OUT'
==> load backup
OUT
  expect_host_unchanged "$E/before"
done <<'CASES'
t-name|error: core: backup t-name: item 2 ("../../../etc/shadow"): the name is not one path element
t-root|error: core: backup t-root: item 2 ("app.ini"): the destination is /
t-link|error: core: backup t-link: item 2 ("app.ini"): the saved copy is not a regular file
t-gone|error: core: backup t-gone: item 3 ("config.yaml"): saved copy: lstat /var/lib/hovrel/backups/t-gone/config.yaml: no such file or directory
t-cut|error: core: decoding manifest of t-cut: unexpected end of JSON input
CASES
expect_unit gitea.service ActiveState active
expect_gitea_serving 1.24.0
