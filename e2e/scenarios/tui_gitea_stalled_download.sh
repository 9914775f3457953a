# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# The terminal UI's Gitea install whose download stalls half-way, the half
# in before the signature: once the signature is in, while the transfer
# stalls, the progress screen shows 50%. On q the shell gets back what it
# showed before the UI, then the cancelling line and the failure, with at
# most one progress line between them; the host is as it was.

need_tools tmux

# 8,000,000 bytes (7.6 MiB), so that the host's half is exactly 50%.
exe="$(make_gitea 1.24.0)"
pad=$((8000000 - $(stat -c %s "$exe")))
{ printf '#'; head -c $((pad - 2)) /dev/zero | tr '\0' 'x'; printf '\n'; } >>"$exe"
[[ $(stat -c %s "$exe") -eq 8000000 ]] || die "the executable is $(stat -c %s "$exe") bytes long"
start_release_host "1.24.0=$exe:stallsig"
before="$E/host-before"
host_state >"$before"

ui_open "echo 'the shell before the UI'"
ui_install_gitea
half() { [[ -n $(find /usr/local/bin -name 'hovrel-download-*' -size 4000000c) ]]; }
wait_for 60 half || die "the first half of the executable never arrived"
touch "$E/control/release-1.24.0"
ui_wait "download: 50% (3.8 MiB / 7.6 MiB)" 20
screen | grep -qF "hovrel — Gitea install …" || fail "the install is not running: $(screen)"

tm send-keys -t ui q
ui_wait "EXIT=0" 60
# What the shell shows now, without its scrolled-off history.
shown="$(tm capture-pane -p -J -t ui)"
order="$(grep -nxF -e 'the shell before the UI' -e 'cancelling "Gitea install" and waiting for it to finish…' \
  <<<"$shown" | cut -d: -f2-)"
[[ $order == $'the shell before the UI\ncancelling "Gitea install" and waiting for it to finish…' ]] ||
  fail "the shell's line and the cancelling line are not both on screen, in order: $shown"
after="$(sed -n '/^cancelling "Gitea install"/,$p' <<<"$shown")"
grep -F "FAILED: " <<<"$after" | grep -qF "context canceled" || fail "no cancellation failure after the cancelling line: $shown"
(($(grep -c '^    download: ' <<<"$after") <= 1)) || fail "more than one progress line: $shown"
tm kill-server
expect_host_unchanged "$before"
expect_absent /usr/local/bin/gitea /etc/gitea/app.ini /etc/systemd/system/gitea.service
