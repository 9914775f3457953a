# shellcheck shell=bash
# Sourced by the end-to-end runner, its library and the terminal UI's tmux
# test: whether this run is CI's. Any non-empty CI counts ("true", "1",
# "yes"), so that a CI host spelling it otherwise still turns a test that
# cannot run into a failure, never into a silent skip.
under_ci() { [[ -n ${CI-} ]]; }
