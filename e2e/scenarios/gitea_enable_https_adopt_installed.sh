# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $status...
# enable-https and adopt on a host hovrel installed, where app.ini sits in
# git's /etc/gitea (the hand-made Gitea of the other enable-https and adopt
# scenarios keeps a root-owned /etc/gitea): both do their work, and the
# syscall audit of every run sees root act through no name git controls.

start_release_host 1.24.0
install_gitea 1.24.0
issue_cert localhost /etc/gitea/tls

hovrel gitea enable-https --yes --serving https-manual --https-port 3443 \
  --cert-file /etc/gitea/tls/localhost.pem --key-file /etc/gitea/tls/localhost.key
expect_status 0
expect_no_stderr
grep -q 'https enabled (https-manual)' "$out" || fail "stdout: $(cat "$out")"
grep -Eq '^PROTOCOL += *https$' /etc/gitea/app.ini || fail "app.ini: $(cat /etc/gitea/app.ini)"
expect_path /etc/gitea/app.ini 640 git git
expect_path /etc/gitea/app.ini.bak 640 git git
reply="$(https_get localhost 3443 /api/healthz)" || fail "https_get: $reply"
[[ $reply == *'"status": "pass"'*$'\n'200 ]] || fail "https healthz: '$reply'"

hovrel gitea adopt --yes --unit
expect_status 0
expect_no_stderr
grep -q '^adopted: ' "$out" || fail "stdout: $(cat "$out")"
expect_path /etc/gitea/app.ini 640 git git
expect_unit gitea.service ActiveState active
