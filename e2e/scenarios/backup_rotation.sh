# shellcheck shell=bash disable=SC2154 # sourced by lib.sh, which sets $E, $out, $pid...
# Rotation: with three older backups, `backup --keep 2` keeps the new one
# and the newest older one, and the listing shows just those two.

start_release_host 1.24.0
install_gitea 1.24.0

ids=()
for _ in 1 2 3; do
  hovrel backup
  expect_status 0
  ids+=("$(sed -n 's/^backup \(.*\) created .*/\1/p' "$out")")
  # Ids order by creation time to the second only.
  sleep 1.1
done

hovrel backup --keep 2
expect_status 0
expect_no_stderr
new="$(sed -n 's/^backup \(.*\) created .*/\1/p' "$out")"
expect_stdout <<'OUT'
==> snapshot
    captured /usr/local/bin/gitea
    captured /etc/gitea/app.ini
    warning: skipping /etc/gitea/secrets.ini (not present)
    warning: skipping /var/lib/gitea/custom (not present)
    warning: skipping /var/lib/gitea-runner/.runner (not present)
    warning: skipping /var/lib/gitea-runner/config.yaml (not present)
    warning: skipping /var/lib/gitea-runner/registration.env (not present)
    warning: skipping gitea-runner.service (not installed)
    done in *
    rotated: removed 2 old backup(s), kept 2
backup *-* created (2 items)
OUT

hovrel backup list
expect_status 0
# The id column is as wide as the longest id (its random suffix varies) plus two.
w=$((${#new} > ${#ids[2]} ? ${#new} + 2 : ${#ids[2]} + 2))
expect_stdout < <(printf "%-${w}s%-22s%s\n" ID CREATED ITEMS "$new" '????-??-??T??:??:??Z' 2 \
  "${ids[2]}" '????-??-??T??:??:??Z' 2)
expect_absent "/var/lib/hovrel/backups/${ids[0]}" "/var/lib/hovrel/backups/${ids[1]}"
