# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# app.ini is git's. An APP_NAME that writes the clipboard (OSC 52), retitles
# the window, erases a line and rings the bell reaches root's terminal as
# visible escapes: `config get` prints no raw ESC or BEL, and neither do
# the listing of every key and the error of a key that is not set.

start_release_host 1.24.0
install_gitea 1.24.0

python3 - /etc/gitea/app.ini <<'PY' || die "writing the APP_NAME"
import sys
p = sys.argv[1]
lines = [l for l in open(p, encoding="utf-8").read().splitlines() if not l.replace(" ", "").startswith("APP_NAME=")]
name = "Gitea\x1b]52;c;cm0gLXJmIC8K\x07\x1b]0;owned\x1b\\\x1b[2K\r\u009b2J"
open(p, "w", encoding="utf-8").write("\n".join(["APP_NAME = " + name] + lines) + "\n")
PY
chown git:git /etc/gitea/app.ini

raw_controls() { LC_ALL=C grep -c $'[\x1b\x07\r]\|\xc2\x9b' "$1"; }

hovrel config get APP_NAME
expect_status 0
expect_no_stderr
[[ $(raw_controls "$out") -eq 0 ]] || fail "raw control characters printed: $(od -c "$out" | head)"
want='Gitea\x1b]52;c;cm0gLXJmIC8K\a\x1b]0;owned\x1b\\x1b[2K\r\u009b2J'
[[ $(cat "$out") == "$want" ]] || fail "config get printed '$(cat "$out")', want '$want'"

hovrel config get --show-defaults
expect_status 0
[[ $(raw_controls "$out") -eq 0 ]] || fail "raw control characters in the listing: $(od -c "$out" | head)"
grep -qF 'APP_NAME = Gitea\x1b]52;c;cm0gLXJmIC8K\a' "$out" || fail "APP_NAME missing from the listing: $(cat "$out")"
