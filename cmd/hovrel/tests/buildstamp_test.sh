#!/usr/bin/env bash
# The build-stamp steps (cmake/buildstamp.cmake) on a scratch git repository: a new commit or tag
# reaches the stamp, an unchanged one leaves its file untouched (so nothing is
# relinked), and the binary built here carries the stamp of this build.
# Usage: buildstamp_test.sh SCRIPT [BINARY DESCRIBE_FILE]
set -u

script="$1"
bin="${2:-}"
describe_file="${3:-}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

repo="$work/repo"
out="$work/describe.txt"
src="$work/stamp.cpp"
git init -q "$repo"
g() { git -C "$repo" -c user.name=t -c user.email=t@example.invalid -c commit.gpgsign=false -c tag.gpgsign=false "$@"; }
describe() { cmake -DMODE=describe "-DSOURCE_DIR=$repo" "-DVERSION=${1:-}" "-DOUT=$out" -P "$script"; }
want() {
  local got
  got="$(tr '\n' ' ' <"$out")"
  [[ $got == "$1" ]] || fail "$2: describe gave '$got', want '$1'"
}

# Not a checkout yet: the default version, no commit.
describe
want "v1.5.0 unknown " "no commit"

echo a >"$repo/f" && g add f && g commit -qm one
first="$(g rev-parse --short=7 HEAD)"
describe
want "v1.5.0 $first " "first commit"
before="$(stat -c %y "$out")"
sleep 0.05
describe
[[ $(stat -c %y "$out") == "$before" ]] || fail "unchanged stamp rewritten"

echo b >"$repo/f" && g commit -qam two
second="$(g rev-parse --short=7 HEAD)"
describe
want "v1.5.0 $second " "second commit"

g tag v2.3.4
describe
want "v2.3.4 $second " "release tag"
describe 'v9.9.9'
want "v9.9.9 $second " "version override"

# The generated source carries the stamps as C strings and a UTC time.
describe 'v1.0.0-"odd\'
cmake -DMODE=source "-DIN=$out" "-DOUT=$src" -P "$script"
grep -qF 'hovrel_stamp_version[] = "v1.0.0-\"odd\\";' "$src" || fail "version not escaped: $(cat "$src")"
grep -qF "hovrel_stamp_commit[] = \"$second\";" "$src" || fail "commit missing: $(cat "$src")"
grep -qE 'hovrel_stamp_built\[\] = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z";' "$src" ||
  fail "build time missing: $(cat "$src")"
if command -v g++ >/dev/null; then
  g++ -std=c++17 -fsyntax-only -x c++ "$src" || fail "generated source does not compile"
fi

# The binary of this build prints the version and commit its build read.
if [[ -n $bin ]]; then
  mapfile -t stamp <"$describe_file"
  line="$("$bin" version)"
  [[ $line == "hovrel ${stamp[0]} (commit ${stamp[1]}, built "* ]] ||
    fail "binary prints '$line', build read '${stamp[*]}'"
fi

if [[ $failures -ne 0 ]]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "ok"
