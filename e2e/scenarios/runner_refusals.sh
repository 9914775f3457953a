# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $err...
# The runner commands' own refusals: each one "error:" line, exit status 1,
# before anything runs, and the host unchanged.

start_release_host runner-2.1.0
hovrel runner install --executor host --yes --to v2.1.0
expect_status 0

printf ' \n\t\n' >"$E/blank"
printf 'tok-20-refused\n' >"$E/token"
chmod 0600 "$E/blank" "$E/token"
host_state >"$E/before"

hovrel runner register --instance 127.0.0.1:3000 --token-file "$E/token" --yes
expect_status 1
expect_stderr 'error: --instance must start with http:// or https://, got "127.0.0.1:3000"'

hovrel runner reconfigure --executor host --instance 127.0.0.1:3000 --token-file "$E/token" --yes
expect_status 1
expect_stderr 'error: --instance must start with http:// or https://, got "127.0.0.1:3000"'

hovrel runner register --instance http://127.0.0.1:3000 --token tok-20-refused --token-file "$E/token" --yes
expect_status 1
expect_stderr 'error: exactly one of the flags "token", "token-file" must be set, 2 were'

hovrel runner reconfigure --executor host --instance http://127.0.0.1:3000 --token tok-20-refused \
  --token-file "$E/token" --yes
expect_status 1
expect_stderr 'error: exactly one of the flags "token", "token-file" must be set, 2 were'

hovrel runner register --instance http://127.0.0.1:3000 --token-file "$E/blank" --yes
expect_status 1
expect_stderr "error: --token-file $E/blank: file is empty (after trimming whitespace)"

hovrel runner reconfigure --executor host --instance http://127.0.0.1:3000 --token-file "$E/token" \
  --admin-token-file "$E/blank" --yes
expect_status 1
expect_stderr "error: --admin-token-file $E/blank: file is empty (after trimming whitespace)"

hovrel runner reconfigure --executor host --instance http://127.0.0.1:3000 --token-file "$E/token" \
  --admin-token pat --admin-token-file "$E/token" --yes
expect_status 1
expect_stderr 'error: --admin-token and --admin-token-file are mutually exclusive'

hovrel runner reconfigure --executor dind-rootless --instance http://127.0.0.1:3000 --token-file "$E/token" --yes
expect_status 1
expect_stderr 'error: --executor=dind-rootless cannot be reached via reconfigure (it replaces the host binary with a container); install fresh with `hovrel runner install --executor=dind-rootless`'

hovrel runner reconfigure --executor host --instance http://127.0.0.1:3000 --token-file "$E/token" \
  --binary usr/local/bin/act-runner --yes
expect_status 1
expect_stderr 'error: --binary must be an absolute path, got "usr/local/bin/act-runner"'

expect_host_unchanged "$E/before"
