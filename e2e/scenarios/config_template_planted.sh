# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $err...
# A template kept in /etc/gitea, which Gitea's account owns, swapped by that
# account for a FIFO, a link to /etc/shadow or a file past the size cap:
# `config apply` and `secrets rotate` each refuse at once, naming the
# template and what to do, and change nothing. A plain template there is
# read as usual.

start_release_host 1.24.0
install_gitea 1.24.0
hovrel secrets generate --yes
[[ $status -eq 0 ]] || { cat "$out" "$err"; die "secrets generate failed"; }
tmpl=/etc/gitea/app.ini.tmpl

# refused_at_once STAGE WANT ARGS...: hovrel ARGS exits 1 within 10 s after
# STAGE, its one line of error WANT, and the host is as it was.
refused_at_once() {
  local stage=$1 want=$2 started
  shift 2
  host_state >"$E/before"
  started=$SECONDS
  hovrel "$@"
  ((SECONDS - started <= 10)) || fail "hovrel $* took $((SECONDS - started))s"
  expect_status 1
  expect_stdout <<<"==> $stage"
  expect_stderr "error: core: reading template $tmpl: $want"
  expect_host_unchanged "$E/before"
}

for planted in fifo link oversized; do
  case $planted in
    fifo)
      plant_as_git "$tmpl" mkfifo
      want="it is not a regular file — pass the path of the template file"
      ;;
    link)
      plant_as_git "$tmpl" ln -s /etc/shadow
      want="it is a symbolic link in a directory that another account can write — hovrel does not follow it; pass the path of the file itself, or keep the template where only root can write"
      ;;
    oversized)
      plant_as_git "$tmpl" truncate -s 2M
      want="it is larger than 1048576 bytes — an app.ini template is far smaller; check the template path"
      ;;
  esac
  refused_at_once "render template" "$want" config apply --template "$tmpl" --yes
  refused_at_once "render template" "$want" config apply --template "$tmpl" --dry-run
  refused_at_once preflight "$want" secrets rotate JWT_SECRET --template "$tmpl" --yes
done

plant_as_git "$tmpl" cp /etc/gitea/app.ini
hovrel config apply --template "$tmpl" --dry-run
expect_status 0
expect_no_stderr
grep -qxF "dry-run: 0 change(s) — no files written" "$out" || fail "dry run: $(cat "$out")"
expect_gitea_serving 1.24.0
