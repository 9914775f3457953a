#!/usr/bin/env bash
# Runs the built hovrel as an operator would, on commands that change nothing
# on the host: version, help, refusals and completion.
set -u

bin="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# run ARGS...: fills $out, $err and $status.
run() {
  "$bin" "$@" >"$work/out" 2>"$work/err" </dev/null
  status=$?
  out="$(cat "$work/out")"
  err="$(cat "$work/err")"
}

version_re='^hovrel v[^ ]+ \(commit [^ ]+, built [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\)$'

for args in "--version" "-v" "version" "version extra words"; do
  run $args
  [[ $status -eq 0 ]] || fail "$args: status $status"
  [[ $out =~ $version_re ]] || fail "$args: printed '$out'"
  [[ $(wc -l <"$work/out") -eq 1 ]] || fail "$args: not exactly one line"
  [[ -z $err ]] || fail "$args: wrote to stderr: $err"
done

# Bare hovrel into a pipe: the root help, status 0.
"$bin" </dev/null 2>"$work/err" | cat >"$work/out"
status=${PIPESTATUS[0]}
[[ $status -eq 0 ]] || fail "bare: status $status"
grep -q '^hovrel — a console for Gitea\.$' "$work/out" || fail "bare: no long help"
grep -q '^Available Commands:$' "$work/out" || fail "bare: no command list"
grep -q '^  gitea  ' "$work/out" || fail "bare: gitea not listed"
[[ ! -s $work/err ]] || fail "bare: wrote to stderr"

# An unknown command: one "error:" line, status 1, nothing on stdout.
run bogus
[[ $status -eq 1 ]] || fail "bogus: status $status"
[[ $(printf '%s\n' "$err" | wc -l) -eq 1 && $err == error:\ * ]] || fail "bogus: stderr '$err'"
[[ -z $out ]] || fail "bogus: wrote to stdout"

# A group with an unknown word prints its own help, status 0.
for args in "gitea" "gitea bogus"; do
  run $args
  [[ $status -eq 0 ]] || fail "$args: status $status"
  grep -q '^  install ' "$work/out" || fail "$args: no gitea help"
  grep -q '^Usage:$' "$work/out" || fail "$args: no usage"
  [[ -z $err ]] || fail "$args: wrote to stderr: $err"
done

# The refusal comes before anything is touched.
run gitea install
[[ $status -eq 1 && $err == "error: hovrel gitea install is destructive; pass --yes to proceed" ]] ||
  fail "gitea install without --yes: status $status, stderr '$err'"
run restore 20261217T074000Z-1 --data-dir relative
[[ $status -eq 1 && $err == "error: hovrel restore stops Gitea and replaces its binary and config; pass --yes to proceed" ]] ||
  fail "restore without --yes: status $status, stderr '$err'"
run self-update --rollback --dry-run
[[ $status -eq 1 && $err == "error: hovrel self-update --rollback takes no --to or --dry-run" ]] ||
  fail "self-update --rollback --dry-run: status $status, stderr '$err'"

# Completion: the script sourced into bash completes "hovrel gi" to "gitea".
run completion bash
[[ $status -eq 0 ]] || fail "completion bash: status $status"
cp "$work/out" "$work/completion.bash"
got="$(bash --norc --noprofile -c '
  source "$1"
  fn=$(complete -p hovrel | sed -n "s/.* -F \([^ ]*\) .*/\1/p")
  complete() { COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=(); "$fn" hovrel "${COMP_WORDS[-1]}" "${COMP_WORDS[-2]}"; echo "${COMPREPLY[*]}"; }
  complete hovrel gi
  complete hovrel gitea ""
  complete hovrel gitea install --y
' _ "$work/completion.bash")"
expected=$'gitea\nadopt enable-https install upgrade\n--yes'
[[ $got == "$expected" ]] || fail "bash completion gave '$got'"

if [[ $failures -ne 0 ]]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "ok"
