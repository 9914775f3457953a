# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# The Gitea screen in the terminal UI: on an empty host the latest release,
# behind-proxy and the default paths install a running Gitea, as the
# command line's install does.

need_tools tmux

start_release_host 1.23.4 1.24.0

# Empty host: Enter on the Gitea entry, on "(latest stable)", on
# behind-proxy and on the form.
ui_open
ui_wait "  gitea         not installed"
ui_install_gitea
ui_wait "hovrel — Gitea install DONE" 90
ui_wait "Gitea install completed successfully."
screen | grep -qF "==> health check" || fail "no health check stage on the progress screen"
tm send-keys -t ui x
ui_wait "  gitea         active · 1.24.0"
ui_quit
expect_gitea_serving 1.24.0
expect_unit gitea.service ActiveState active
expect_path /etc/gitea/app.ini 640 git git

