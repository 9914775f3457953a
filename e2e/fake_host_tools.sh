#!/bin/bash
# Stand-ins for the package and container tools of a Debian host inside the
# end-to-end sandbox, installed as apt-get, dpkg-query and docker in
# /usr/local/sbin (lib.sh, install_host_tools). Each logs its arguments, one
# call a line, to $E/logs/<tool>.log. "apt-get install docker.io" marks the
# package installed for dpkg-query, creates the docker group and drops a
# docker.service whose daemon stays up, then has the mock systemd reload;
# "apt-get install ca-certificates" puts the release host's CA back into the
# CA bundle.
# "docker pull" fails while $E/control/fail-docker-pull exists; "docker run"
# logs the env-file's variable names, keeps the runner's container image up
# until SIGTERM and lets any other image (the egress probe) succeed at once.
E=/run/hovrel-e2e
tool="$(basename "$0")"
installed="$E/control/dpkg-installed"
printf '%s\n' "$*" >>"$E/logs/$tool.log"

case $tool in
apt-get)
  [[ $1 == update ]] && exit 0
  [[ $1 == install ]] || { echo "fake apt-get: unsupported: $*" >&2; exit 100; }
  shift
  for pkg in "$@"; do
    [[ $pkg == -* ]] && continue
    printf '%s\n' "$pkg" >>"$installed"
    if [[ $pkg == docker.io ]]; then
      getent group docker >/dev/null || groupadd --system docker || exit 100
      printf '[Unit]\nDescription=Docker Application Container Engine (sandbox)\n\n[Service]\nExecStart=/usr/local/sbin/fake-dockerd\n' \
        >/etc/systemd/system/docker.service
      "$E/bin/hovrel_e2e_systemd" call Reload >/dev/null || exit 100
    fi
    # The doctor's fix: standing in for the package, it puts the release
    # host's CA (when one is up) back into the bundle.
    if [[ $pkg == ca-certificates && -e $E/pki/ca.pem ]]; then
      grep -qF "$(sed -n 2p "$E/pki/ca.pem")" /etc/ssl/certs/ca-certificates.crt 2>/dev/null ||
        cat "$E/pki/ca.pem" >>/etc/ssl/certs/ca-certificates.crt || exit 100
    fi
  done
  ;;
dpkg-query)
  pkg="${!#}"
  if grep -qxF "$pkg" "$installed" 2>/dev/null; then
    printf 'installed'
  else
    echo "dpkg-query: no packages found matching $pkg" >&2
    exit 1
  fi
  ;;
docker)
  case $1 in
  pull)
    if [[ -e $E/control/fail-docker-pull ]]; then
      echo "Error response from daemon: pull access denied for $2" >&2
      exit 1
    fi
    echo "$2: Pulling from sandbox"
    ;;
  run)
    # The env-file's variable names, never its values (a token is one).
    args=("$@") image="${!#}"
    for ((i = 0; i < ${#args[@]}; i++)); do
      if [[ ${args[i]} == --env-file ]]; then
        printf 'env-file %s: %s\n' "${args[i + 1]}" "$(cut -d= -f1 "${args[i + 1]}" | tr '\n' ' ')" \
          >>"$E/logs/docker-run.log"
      fi
    done
    if [[ $image == *-dind-rootless ]]; then
      # The runner's container: up until stopped.
      exec sleep 2147483647
    fi
    echo "fl=probe"
    ;;
  esac
  exit 0
  ;;
esac
