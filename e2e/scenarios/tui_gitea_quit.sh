# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# q while the terminal UI's Gitea install is downloading: the shell screen
# comes back with the cancelling line and the cancellation failure, the UI
# exits 0, and the host is as it was.

need_tools tmux

start_release_host 1.24.0:stall
before="$E/host-before"
host_state >"$before"

ui_open
ui_install_gitea
partial() { [[ -n $(find /usr/local/bin -name 'hovrel-download-*' -size +0c) ]]; }
wait_for 60 partial || die "the download never started"
tm send-keys -t ui q
ui_wait "EXIT=0" 60
# The pane's history too, in case the transcript scrolled.
transcript="$(tm capture-pane -p -J -S - -t ui)"
grep -qxF 'cancelling "Gitea install" and waiting for it to finish…' <<<"$transcript" ||
  fail "no cancelling line in: $transcript"
grep -F "FAILED: " <<<"$transcript" | grep -qF "context canceled" || fail "the failure is not the cancellation: $transcript"
tm kill-server
expect_host_unchanged "$before"
expect_absent /usr/local/bin/gitea /etc/gitea/app.ini /etc/systemd/system/gitea.service
