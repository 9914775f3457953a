# shellcheck shell=bash
# The sandboxed host of the end-to-end scenarios and the helpers they use.
# Sourced by run.sh inside fresh mount, network and PID namespaces; see
# README.md for what the host looks like and how to write a scenario.

# Where the scenario's temporary directory is seen from inside the sandbox.
E=/run/hovrel-e2e
BIN=$E/bin
RELEASE_HOST=dl.gitea.com
# The Gitea project's forge, whose API lists the runner releases.
FORGE_HOST=gitea.com
SYSTEM_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

failures=0
daemons=()

log() { printf '%s\n' "$*"; }

fail() {
  printf 'FAIL: %s\n' "$*"
  failures=$((failures + 1))
}

# A failure after which the scenario cannot go on.
die() {
  fail "$*"
  exit 1
}

# cannot_run REASON: this machine lacks what the scenario needs. Outside CI
# the scenario is skipped (77); under CI (ci.sh) it fails, so that a suite
# whose scenarios could not run never reads as passed.
cannot_run() {
  if under_ci; then
    printf 'FAIL: %s (under CI a scenario that cannot run fails)\n' "$*"
    exit 1
  fi
  printf 'SKIP: %s\n' "$*"
  exit 77
}

# need_tools TOOL...: the commands the scenario needs beyond the sandbox's own.
need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || cannot_run "$tool is not installed (scripts/setup --tests installs it)"
  done
}

# wait_for SECONDS COMMAND...: polls until COMMAND succeeds; false on time-out.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

# --- the host ---------------------------------------------------------------

# Every path the binary may write is a copy-on-write layer (overlayfs) over the
# machine's own, kept on a tmpfs that dies with the namespace; /run, /tmp and
# /var/tmp are new tmpfs mounts. The machine's files are read, never written.
setup_host() {
  local work=$1 name=$2 dir layer
  mount --make-rprivate / || die "making the mount table private"
  mount -t tmpfs -o mode=0755 tmpfs /run || die "mounting /run"
  mkdir -p "$E" || die "creating $E"
  mount --bind "$work" "$E" || die "binding $work to $E"
  mkdir -p "$E/layers" || die "creating $E/layers"
  # A fixed size (a limit, not an allocation): the free space the host reports
  # below /etc, /var and /usr/local is the upper layers', and would otherwise
  # follow the machine's memory.
  mount -t tmpfs -o mode=0700,size=8g tmpfs "$E/layers" || die "mounting the layer tmpfs"
  if [[ $name == sandbox_selftest.sh ]]; then
    # The self-test writes to the machine's own /var/tmp through this view and
    # checks that the sandbox's /var/tmp does not show it.
    mkdir -p "$E/layers/machine-var-tmp"
    mount --bind /var/tmp "$E/layers/machine-var-tmp" || die "binding the machine's /var/tmp"
  fi
  # /home too: scenarios give git a home there, and scenarios run side by side
  # must each see their own.
  for dir in /etc /var /usr/local /usr/bin /home; do
    layer="$E/layers/${dir//\//_}"
    mkdir -p "$layer/upper" "$layer/work"
    mount -t overlay overlay -o "lowerdir=$dir,upperdir=$layer/upper,workdir=$layer/work" "$dir" ||
      die "mounting an overlay over $dir"
  done
  # Other programs on the machine write to its /tmp and /var/tmp while the
  # scenario runs (run.sh's own work directory is in /tmp): through the overlay
  # over /var they would show up on the scenario's host.
  for dir in /tmp /var/tmp; do
    mkdir -p "$dir" && mount -t tmpfs -o mode=1777 tmpfs "$dir" || die "mounting a private $dir"
  done

  # An empty host, whatever the machine itself has installed.
  rm -rf /etc/gitea /var/lib/gitea /var/log/gitea /var/lib/hovrel /usr/local/bin/gitea \
    /etc/systemd/system/gitea.service /etc/systemd/system/gitea.service.d
  rm -rf /usr/local/bin/gitea-runner /var/lib/gitea-runner /var/log/gitea-runner \
    /etc/systemd/system/gitea-runner.service /etc/systemd/system/act_runner.service
  if getent passwd gitea-runner >/dev/null; then userdel gitea-runner >/dev/null 2>&1; fi
  if getent group gitea-runner >/dev/null; then groupdel gitea-runner >/dev/null 2>&1; fi
  if getent passwd git >/dev/null; then userdel git >/dev/null 2>&1; fi
  if getent group git >/dev/null; then groupdel git >/dev/null 2>&1; fi
  getent passwd git >/dev/null && die "cannot remove the machine's git user from the sandbox"

  mkdir -p /run/systemd/system /run/dbus /run/lock /etc/systemd/system /usr/local/bin /etc/ssl/certs
  printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n127.0.0.1\t%s\n127.0.0.1\t%s\n' \
    "$RELEASE_HOST" "$FORGE_HOST" >/etc/hosts
  ip link set lo up || die "bringing up the loopback interface"
  mkdir -p "$E/logs/journal" "$E/control" "$E/dist" "$E/out" "$E/tmp"
}

# A system bus at the standard address; the policy lets root (the binary and
# the mock systemd) own and call anything.
start_bus() {
  cat >"$E/bus.conf" <<'CONF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="root"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
CONF
  dbus-daemon --config-file="$E/bus.conf" --nofork --nopidfile >"$E/logs/dbus.log" 2>&1 &
  daemons+=($!)
  wait_for 10 test -S /run/dbus/system_bus_socket || die "the system bus did not come up"
}

start_systemd() {
  "$BIN/hovrel_e2e_systemd" serve --unit-dir /etc/systemd/system --control "$E/control" \
    --journal "$E/logs/journal" --ready "$E/control/systemd.ready" >"$E/logs/systemd.log" 2>&1 &
  daemons+=($!)
  wait_for 10 test -e "$E/control/systemd.ready" || die "the mock systemd did not come up"
}

# make_gitea VERSION [BEHAVIOUR]: builds a fake Gitea executable (BEHAVIOUR
# "ok", "broken" or "crash") and prints its path. It is padded to 2 MiB so that a
# download takes more than one read.
make_gitea() {
  local version=$1 behaviour=${2:-ok} python out
  out="$E/dist/gitea-$version-$behaviour"
  # The service user runs it: an interpreter under /root would not do.
  for python in /usr/bin/python3 /usr/local/bin/python3 "$(command -v python3)"; do
    [[ -x $python ]] && break
  done
  sed -e "s|@PYTHON@|$python|" -e "s|@VERSION@|$version|" -e "s|@BEHAVIOUR@|$behaviour|" \
    "$BIN/fake_gitea.py" >"$out"
  { printf '#'; head -c $((2 << 20)) /dev/zero | tr '\0' 'x'; printf '\n'; } >>"$out"
  chmod 0755 "$out"
  printf '%s\n' "$out"
}

# make_runner VERSION [BEHAVIOUR]: builds a fake runner executable (BEHAVIOUR
# "ok" or "broken", whose daemon exits at once) and prints its path.
make_runner() {
  local version=$1 behaviour=${2:-ok} python out
  out="$E/dist/gitea-runner-$version-$behaviour"
  for python in /usr/bin/python3 /usr/local/bin/python3 "$(command -v python3)"; do
    [[ -x $python ]] && break
  done
  sed -e "s|@PYTHON@|$python|" -e "s|@VERSION@|$version|" -e "s|@BEHAVIOUR@|$behaviour|" \
    "$BIN/fake_runner.py" >"$out"
  chmod 0755 "$out"
  printf '%s\n' "$out"
}

# handmade_runner VERSION: a runner set up by hand the way many are, all of
# it in its account's own home: the account act_runner, its home
# /var/lib/act, the executable /var/lib/act/bin/act_runner and the work
# directory /var/lib/act/work, everything act_runner's, under a
# gitea-runner.service of its own that runs it as act_runner. The audit
# watches act_runner's directories from then on; every run of a runner
# executable is logged with its ids in $E/logs/runner-calls.log ("UID EUID
# COMMAND"), and the register log is left for the account, which nothing
# runs as root here.
handmade_runner() {
  local version=$1
  groupadd --system act_runner || die "groupadd act_runner"
  useradd --system --gid act_runner --home-dir /var/lib/act --shell /usr/sbin/nologin act_runner ||
    die "useradd act_runner"
  mkdir -p /var/lib/act/bin /var/lib/act/work
  cp "$(make_runner "$version")" /var/lib/act/bin/act_runner
  chmod 0755 /var/lib/act/bin/act_runner
  chown -R act_runner:act_runner /var/lib/act
  cat >/etc/systemd/system/gitea-runner.service <<'UNIT'
[Unit]
Description=act_runner, set up by hand in its own home

[Service]
User=act_runner
WorkingDirectory=/var/lib/act/work
ExecStart=/var/lib/act/bin/act_runner daemon
Environment=HOME=/var/lib/act
Restart=always

[Install]
WantedBy=multi-user.target
UNIT
  "$BIN/hovrel_e2e_systemd" call Reload || die "daemon-reload"
  audit_accounts+=(act_runner)
  install -m 0666 /dev/null "$E/logs/runner-calls.log" || die "creating the runner's call log"
  install -m 0666 /dev/null "$E/logs/runner-register.log" || die "creating the runner's register log"
}

# as_account USER COMMAND...: COMMAND as another account would run it.
as_account() {
  local user=$1
  shift
  setpriv --reuid "$user" --regid "$(id -g "$user")" --init-groups -- "$@"
}

# start_release_host SPEC...: serves the releases on https://dl.gitea.com.
# SPEC is VERSION[/BEHAVIOUR][:MODE]: BEHAVIOUR of the fake executable (ok,
# broken, crash), MODE of the release host (ok, badsig, gate, stall,
# stallsig; see releasehost_main.cpp); or runner-VERSION[/BEHAVIOUR][:MODE] for a runner
# release (ok, broken; MODE ok, gate or stall), listed on https://gitea.com
# in the order given; or
# hovrel-v99.0.0[:MODE] for hovrel's own release (MODE ok or badsum) under
# https://dl.gitea.com/hovrel. The host's CA joins the sandbox's CA bundle.
# VERSION=EXECUTABLE[:MODE] serves as Gitea VERSION an executable the caller
# made.
start_release_host() {
  local spec version behaviour mode args=()
  for spec in "$@"; do
    if [[ $spec == runner-* ]]; then
      spec=${spec#runner-} mode=ok behaviour=ok
      [[ $spec == *:* ]] && mode=${spec#*:} spec=${spec%%:*}
      [[ $spec == */* ]] && behaviour=${spec#*/} spec=${spec%%/*}
      args+=(--runner "$spec=$(make_runner "$spec" "$behaviour"):$mode")
      continue
    fi
    if [[ $spec == hovrel-* ]]; then
      spec=${spec#hovrel-} mode=ok
      [[ $spec == *:* ]] && mode=${spec#*:} spec=${spec%%:*}
      args+=(--hovrel-release "$spec=$BIN/hovrel-$spec:$mode")
      continue
    fi
    mode=ok
    [[ $spec == *:* ]] && mode=${spec#*:} spec=${spec%%:*}
    if [[ $spec == *=* ]]; then
      args+=(--release "$spec:$mode")
      continue
    fi
    behaviour=ok
    [[ $spec == */* ]] && behaviour=${spec#*/} spec=${spec%%/*}
    version=$spec
    args+=(--release "$version=$(make_gitea "$version" "$behaviour"):$mode")
  done
  "$BIN/hovrel_e2e_releasehost" --port 443 --name "$RELEASE_HOST" --name "$FORGE_HOST" --pki "$E/pki" --key-dir "$BIN/keys" \
    --control "$E/control" --ready "$E/control/releasehost.ready" "${args[@]}" \
    >"$E/logs/releasehost.log" 2>&1 &
  daemons+=($!)
  wait_for 30 test -e "$E/control/releasehost.ready" || die "the release host did not come up"
  cat "$E/pki/ca.pem" >>/etc/ssl/certs/ca-certificates.crt
}

# debian_host VERSION_ID: the sandbox reads as Debian to the package manager,
# whose apt-get, dpkg-query and docker are the stand-ins of
# fake_host_tools.sh (their calls logged under $E/logs).
debian_host() {
  local tool
  # Often a link into /usr/lib, which is the machine's own: replace the link.
  rm -f /etc/os-release
  printf 'PRETTY_NAME="Debian GNU/Linux %s"\nNAME="Debian GNU/Linux"\nVERSION_ID="%s"\nID=debian\n' "$1" "$1" \
    >/etc/os-release
  mkdir -p /usr/local/sbin
  for tool in apt-get dpkg-query docker; do
    cp "$BIN/fake_host_tools.sh" "/usr/local/sbin/$tool"
    chmod 0755 "/usr/local/sbin/$tool"
  done
  # The container unit names docker by this fixed path.
  cp "$BIN/fake_host_tools.sh" /usr/bin/docker
  chmod 0755 /usr/bin/docker
  printf '#!/bin/sh\nexec sleep 2147483647\n' >/usr/local/sbin/fake-dockerd
  chmod 0755 /usr/local/sbin/fake-dockerd
}

stop_daemons() {
  local i
  # Newest first: the release host and systemd (which stops its services)
  # before the bus they talk over.
  for ((i = ${#daemons[@]} - 1; i >= 0; i--)); do
    kill -TERM "${daemons[i]}" 2>/dev/null
    wait "${daemons[i]}" 2>/dev/null
  done
  daemons=()
}

# The services stop with the mock systemd and the daemons with the scenario;
# anything still running now escaped its supervisor (the kernel ends it with
# the namespace all the same).
expect_no_processes_left() {
  local p left=()
  for p in /proc/[0-9]*; do
    p=${p#/proc/}
    [[ $p == 1 ]] || left+=("$p $(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null)")
  done
  ((${#left[@]} == 0)) || fail "processes left running: ${left[*]}"
}

# While the scenario runs, an exit that reports success skipped its remaining
# lines: it fails instead.
scenario_running=no

sandbox_exit() {
  local status=$?
  stop_daemons
  if [[ $scenario_running == yes && $status -eq 0 ]]; then
    echo "FAIL: the scenario exited before its last line"
    exit 1
  fi
}

# run.sh --inside: builds the host, runs the scenario, reports.
sandbox_main() {
  local work=$1 name=$2 sourced
  # Only ever as the first process of the namespaces run.sh makes: the setup
  # mounts over /etc, /var and /usr/local and edits what it sees there.
  [[ $$ -eq 1 ]] || { echo "lib.sh: run scenarios through run.sh" >&2; exit 1; }
  trap sandbox_exit EXIT
  setup_host "$work" "$name"
  start_bus
  start_systemd
  audit_setup
  cd "$E" || exit 1
  log "== $name"
  # bash stops a sourced file at a syntax error, with no check failed: the
  # line appended here runs only when the scenario got to its end.
  printf '\nscenario_reached_end=yes\n' >>"$BIN/scenario.sh"
  scenario_reached_end=no scenario_running=yes
  # shellcheck source=/dev/null
  source "$BIN/scenario.sh"
  sourced=$?
  scenario_running=no
  ((sourced == 0)) || fail "sourcing the scenario returned status $sourced"
  [[ $scenario_reached_end == yes ]] || fail "the scenario ended before its last line"
  stop_daemons
  expect_no_processes_left
  if ((failures > 0)); then
    log "== $name: $failures failure(s)"
    return 1
  fi
  log "== $name: passed"
  return 0
}

# plant_as_git PATH COMMAND...: PATH replaced by what COMMAND makes there,
# owned by git as if Gitea had made it.
plant_as_git() {
  local path=$1
  shift
  rm -f "$path"
  "$@" "$path" || die "planting $path"
  chown -h git:git "$path"
}

# --- running the binary -----------------------------------------------------

runs=0

# hovrel ARGS...: runs the binary as an operator would, as root with a plain
# environment and no terminal. Sets $status, $out and $err (the files holding
# standard output and error). A run that hangs is ended after 5 minutes
# (status 124). HOVREL_EXE, when set, is the executable run instead of the
# one under test (install_hovrel_copy).
hovrel() {
  runs=$((runs + 1))
  out="$E/out/$runs.out" err="$E/out/$runs.err"
  log "\$ hovrel $*"
  audit_start "$runs"
  # env by its path: timeout would look it up on root's PATH, through
  # /usr/local/bin, which a scenario may hand to another account.
  "${audit_cmd[@]}" timeout --kill-after=10 300 \
    /usr/bin/env -i PATH="$SYSTEM_PATH" HOME=/root LANG=C.UTF-8 TMPDIR="$E/tmp" "${HOVREL_EXE:-$BIN/hovrel}" "$@" \
    >"$out" 2>"$err" </dev/null
  status=$?
  audit_check "$runs" "$*"
}

# hovrel_bg ARGS...: the same in the background; sets $pid, $out and $err.
# Collect it with wait_hovrel.
# Under the audit, $pid is still hovrel's own (signals go to it): a shell
# between strace and hovrel writes its process id, which hovrel keeps when
# the shell execs it, before hovrel starts. strace, whose exit status is
# hovrel's, is the process waited for.
hovrel_bg() {
  runs=$((runs + 1))
  out="$E/out/$runs.out" err="$E/out/$runs.err"
  log "\$ hovrel $* &"
  audit_start "$runs"
  if [[ $AUDIT == on ]]; then
    # shellcheck disable=SC2016 # expanded by that shell
    "${audit_cmd[@]}" sh -c 'echo $$ >"$0.tmp" && mv "$0.tmp" "$0" && exec "$@"' "$E/audit/$runs.pid" \
      /usr/bin/env -i PATH="$SYSTEM_PATH" HOME=/root LANG=C.UTF-8 TMPDIR="$E/tmp" "$BIN/hovrel" "$@" \
      >"$out" 2>"$err" </dev/null &
    local tracer=$!
    wait_for 10 test -s "$E/audit/$runs.pid" || die "strace did not start hovrel"
    pid=$(<"$E/audit/$runs.pid")
    audit_tracer[$pid]=$tracer audit_run[$pid]=$runs audit_what[$pid]="$*"
    return
  fi
  env -i PATH="$SYSTEM_PATH" HOME=/root LANG=C.UTF-8 TMPDIR="$E/tmp" "$BIN/hovrel" "$@" \
    >"$out" 2>"$err" </dev/null &
  # shellcheck disable=SC2034 # for the scenario
  pid=$!
}

# wait_hovrel PID [SECONDS]: waits for a background run (killing it after
# SECONDS, default 120) and sets $status.
wait_hovrel() {
  local p=$1 limit=${2:-120}
  if ! wait_for "$limit" eval "! kill -0 $p 2>/dev/null"; then
    fail "hovrel (pid $p) still running after ${limit}s; killing it"
    kill -KILL "$p" 2>/dev/null
  fi
  wait "${audit_tracer[$p]:-$p}"
  status=$?
  if [[ -n ${audit_run[$p]-} ]]; then
    audit_check "${audit_run[$p]}" "${audit_what[$p]}"
    unset "audit_tracer[$p]" "audit_run[$p]" "audit_what[$p]"
  fi
}

# --- the syscall audit ----------------------------------------------------------

# Every run of the binary is traced (strace, options from syscall_audit.py)
# and audited when it ends: the scenario fails on any call made as root
# through a name that git or gitea-runner controls (see syscall_audit.py).
# HOVREL_E2E_AUDIT=0 runs the binary untraced. Each run leaves its trace in
# $E/audit/N.strace and its findings, if any, in $E/audit/N.findings.
AUDIT=on
[[ ${HOVREL_E2E_AUDIT-} == 0 ]] && AUDIT=off
declare -A audit_tracer=() audit_run=() audit_what=()
audit_strace_args=() audit_python=python3
# The accounts whose directories root must not act through by name; a
# scenario that makes another service account adds it.
audit_accounts=(git gitea-runner)

audit_setup() {
  [[ $AUDIT == on ]] || return 0
  mkdir -p "$E/audit"
  # The system's interpreter where there is one: a wrapper found first on
  # PATH (pyenv's) costs a tenth of a second on every run.
  for audit_python in /usr/bin/python3 /usr/local/bin/python3 "$(command -v python3)"; do
    [[ -x $audit_python ]] && break
  done
  mapfile -t audit_strace_args < <("$audit_python" "$BIN/syscall_audit.py" strace-args)
  ((${#audit_strace_args[@]} > 0)) || die "syscall_audit.py printed no strace options"
}


# audit_dirs: "UID PATH" for every directory not owned by root that the
# sandbox has written (the layers over the machine's /etc, /var, /usr/local
# and /usr/bin, and the sandbox's own /run, /tmp and /var/tmp), and for a
# directory of root's that an audited account can write through its group,
# under that account's uid; "L PATH<TAB>TARGET" for every link of root's
# in the layers.
audit_dirs() {
  local layer top account uid gid
  for layer in "$E"/layers/_*/upper; do
    top=${layer%/upper} top=${top##*/} top=${top//_//}
    find "$layer" -mindepth 1 -type d ! -uid 0 -printf "%U $top/%P\n" 2>/dev/null
    find "$layer" -mindepth 1 -type l -uid 0 -printf "L $top/%P\t%l\n" 2>/dev/null
    for account in "${audit_accounts[@]}"; do
      uid=$(id -u "$account" 2>/dev/null) && gid=$(id -g "$account" 2>/dev/null) || continue
      find "$layer" -mindepth 1 -type d -uid 0 -gid "$gid" -perm -g+w -printf "$uid $top/%P\n" 2>/dev/null
    done
  done
  find /run /tmp /var/tmp -path "$E" -prune -o -type d ! -uid 0 -printf '%U %p\n' 2>/dev/null
}

# audit_start N: the directories as run N starts, and in $audit_cmd the
# words that trace a command into $E/audit/N.strace (none without the audit).
audit_cmd=()
audit_start() {
  [[ $AUDIT == on ]] || return 0
  audit_dirs >"$E/audit/$1.before"
  audit_cmd=(strace -o "$E/audit/$1.strace" "${audit_strace_args[@]}" --)
}

# audit_check N WHAT: audits run N (hovrel WHAT).
audit_check() {
  local n=$1 report
  [[ $AUDIT == on ]] || return 0
  audit_dirs >"$E/audit/$n.after"
  report="$("$audit_python" "$BIN/syscall_audit.py" check "$E/audit/$n.strace" "${audit_accounts[@]/#/--account=}" \
    --dirs-before "$E/audit/$n.before" --dirs-after "$E/audit/$n.after" --sqlite "$GITEA_DB" 2>&1)"
  case $? in
    0) ;;
    1)
      printf '%s\n' "$report" >"$E/audit/$n.findings"
      fail "syscall audit of 'hovrel $2': root acted through names ${audit_accounts[*]} control:"$'\n'"$report"
      ;;
    *) fail "syscall audit of 'hovrel $2' could not run: $report" ;;
  esac
}

# --- assertions ---------------------------------------------------------------

expect_status() {
  [[ $status -eq $1 ]] || fail "exit status $status, want $1 (stderr: $(head -c 500 "$err"))"
}

# expect_stdout: standard output, line by line, against the lines on stdin.
# Expected lines are bash patterns ("done in *"); download progress lines
# ("    download: 40%") are left out of the comparison, as their number
# depends on the transfer.
expect_stdout() {
  local want got i
  mapfile -t want
  mapfile -t got < <(grep -Ev '^    download: [0-9]+( bytes|%)$' "$out")
  for ((i = 0; i < ${#want[@]} || i < ${#got[@]}; i++)); do
    # shellcheck disable=SC2053 # the expected line is a pattern
    if [[ ${got[i]-<none>} != ${want[i]-<none>} ]]; then
      fail "stdout line $((i + 1)): got '${got[i]-<none>}', want '${want[i]-<none>}'"
      log "  stdout was:"
      sed 's/^/  | /' "$out"
      return
    fi
  done
}

# expect_stderr PATTERN: standard error is exactly one line matching it.
expect_stderr() {
  local got
  got="$(cat "$err")"
  # shellcheck disable=SC2053
  [[ $got == $1 && $(wc -l <"$err") -le 1 ]] || fail "stderr: got '$got', want '$1'"
}

expect_no_stderr() {
  [[ ! -s $err ]] || fail "stderr not empty: $(cat "$err")"
}

# What a command prints, alone, when another run holds the host-wide lock.
LOCK_BUSY="error: core: acquiring lock: state: another hovrel operation is already in progress"

# expect_lock_refusal: the last run failed on the host-wide lock and printed
# nothing else.
expect_lock_refusal() {
  expect_status 1
  expect_stderr "$LOCK_BUSY"
  [[ ! -s $out ]] || fail "the refused run printed: $(cat "$out")"
}

# expect_refused_on_lock BEFORE ARGS...: `hovrel ARGS` fails at once on the
# lock another run holds, and the host is still as BEFORE (host_state)
# holds it. Bounded, so that a run that waits for the lock fails the
# scenario instead of hanging it.
expect_refused_on_lock() {
  local before=$1
  shift
  hovrel_bg "$@"
  wait_hovrel "$pid" 30
  expect_lock_refusal
  expect_host_unchanged "$before"
}

# expect_path PATH MODE OWNER GROUP (mode in octal, as stat %a prints it).
expect_path() {
  local got
  got="$(stat -c '%a %U %G' "$1" 2>&1)" || { fail "$1: $got"; return; }
  [[ $got == "$2 $3 $4" ]] || fail "$1: mode and owner '$got', want '$2 $3 $4'"
}

expect_absent() {
  local p
  for p in "$@"; do
    [[ ! -e $p && ! -L $p ]] || fail "$p exists"
  done
}

# unit_prop UNIT PROPERTY: the property as systemd (the mock) reports it.
unit_prop() { "$BIN/hovrel_e2e_systemd" get "$1" "$2"; }

expect_unit() {
  local got
  got="$(unit_prop "$1" "$2" 2>&1)"
  [[ $got == "$3" ]] || fail "$1 $2: '$got', want '$3'"
}

# http_get PORT PATH: the status line and body of a plain GET on 127.0.0.1.
http_get() {
  local reply
  exec {fd}<>"/dev/tcp/127.0.0.1/$1" || return 1
  printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' "$2" >&"$fd"
  reply="$(cat <&"$fd")"
  exec {fd}>&-
  printf '%s\n' "$(head -n1 <<<"$reply" | tr -d '\r')"
  printf '%s\n' "${reply#*$'\r\n\r\n'}"
}

# expect_gitea_serving VERSION [PORT]: the running Gitea reports VERSION and
# passes its health check, as the binary's own probe would see it.
expect_gitea_serving() {
  local port=${2:-3000} reply
  reply="$(http_get "$port" /api/v1/version)"
  [[ $reply == *" 200 "*'"version": "'"$1"'"'* ]] || fail "/api/v1/version: '$reply', want version $1"
  reply="$(http_get "$port" /api/healthz)"
  [[ $reply == *" 200 "*'"status": "pass"'* ]] || fail "/api/healthz: '$reply'"
}

# The version an executable reports, as Gitea prints it.
binary_version() { "$1" --version 2>/dev/null | sed -n 's/^Gitea version \([^ ]*\) .*/\1/p'; }

# Where hovrel, Gitea and the runner keep their files, whose contents
# host_state digests; /usr/local/lib/gitea is where a Gitea installed by hand
# keeps the executable that /usr/local/bin/gitea links to.
HOST_STATE_DIGESTED=(/etc/gitea /var/lib/gitea /var/log/gitea /var/lib/gitea-runner /var/log/gitea-runner
  /var/lib/hovrel /etc/systemd/system /etc/init.d /usr/local/bin /usr/local/lib/gitea)

# host_state: what an operation may change on the host, one line per path
# (type, mode, owner; the target of a link; the size of anything else but a
# directory: a directory's size on the copy-on-write layer changes when a file
# comes and goes), then the digest of every regular file below
# HOST_STATE_DIGESTED and of the account files. A file there that the sandbox
# never wrote is the machine's, unchanged: it is named, not read
# (/usr/local/bin may hold large programs of the machine's own). The state
# directory and its lock file are left out: every run makes them.
host_state() {
  local path top written
  # The key keeper is left out: a command that could change the SECRET_KEY
  # keeps the keys in play as soon as it holds the lock, refused or not, and
  # nothing ever takes a kept key away.
  find /etc /var /usr/local /run -path /run/hovrel-e2e -prune -o -path /var/lib/hovrel/keys -prune -o \
    \( -type d -printf '%p %y %m %u:%g\n' \) -o \
    \( -type l -printf '%p %y %m %u:%g -> %l\n' \) -o -printf '%p %y %m %u:%g %s\n' 2>/dev/null |
    grep -Ev '^/var/lib/hovrel( d |/hovrel\.lock f )' | sort
  find "${HOST_STATE_DIGESTED[@]}" \( -path /var/lib/hovrel/hovrel.lock -o -path /var/lib/hovrel/keys \) -prune -o \
    -type f -print0 2>/dev/null |
    sort -z | while IFS= read -r -d '' path; do
      # A write through the overlay copies the file to its upper layer first.
      written=
      for top in /usr/local /etc /var; do
        [[ $path == "$top"/* ]] && written="$E/layers/${top//\//_}/upper${path#"$top"}" && break
      done
      if [[ -n $written && ! -e $written ]]; then
        printf "%s the machine's\n" "$path"
      else
        sha256sum "$path"
      fi
    done
  sha256sum /etc/passwd /etc/group /etc/shadow /etc/gshadow 2>/dev/null
}

# expect_host_unchanged BEFORE_FILE: the host state equals the one saved.
expect_host_unchanged() {
  local diff
  diff="$(diff "$1" <(host_state))" || fail "the host changed:"$'\n'"$diff"
}

# install_gitea VERSION: a plain install, for scenarios that start from an
# installed host.
install_gitea() {
  hovrel gitea install --yes --to "v$1"
  [[ $status -eq 0 ]] || { cat "$out" "$err"; die "installing Gitea $1 for the scenario failed"; }
  expect_gitea_serving "$1"
}

# --- a Gitea set up by hand ---------------------------------------------------

# handmade_gitea PORT: a Gitea installed the way its documentation shows,
# without hovrel: a git user at /var/lib/gitea, /usr/local/bin/gitea a link
# to the executable in /usr/local/lib/gitea, a world-readable root-owned
# app.ini with its secrets inline, and the documented unit (no capability).
# It is started and answers plain HTTP on PORT as gitea.test.
handmade_gitea() {
  local port=$1
  groupadd --system git || die "groupadd git"
  useradd --system --gid git --home-dir /var/lib/gitea --shell /bin/bash git || die "useradd git"
  mkdir -p /var/lib/gitea/custom /var/lib/gitea/data /var/log/gitea /usr/local/lib/gitea /etc/gitea
  chown -R git:git /var/lib/gitea /var/log/gitea
  cp "$(make_gitea 1.24.0)" /usr/local/lib/gitea/gitea
  ln -sf /usr/local/lib/gitea/gitea /usr/local/bin/gitea
  cat >/etc/gitea/app.ini <<INI
APP_NAME = Gitea
RUN_USER = git
RUN_MODE = prod
WORK_PATH = /var/lib/gitea

[server]
DOMAIN = gitea.test
HTTP_PORT = $port
ROOT_URL = http://gitea.test:$port/
LFS_JWT_SECRET = hmLfsJwtSecretForTheE2eSandbox0123456789abc

[security]
INSTALL_LOCK = true
SECRET_KEY = handmadeSecretKeyForTheE2eSandbox0123456789abcdefABCDEF
INTERNAL_TOKEN = eyJhbGciOiJIUzI1NiJ9.handmade-internal-token.e2e

[oauth2]
JWT_SECRET = handmadeJwtSecretForTheE2eSandbox0123456789a

[log]
ROOT_PATH = /var/log/gitea
INI
  chown root:root /etc/gitea/app.ini
  chmod 0644 /etc/gitea/app.ini
  cat >/etc/systemd/system/gitea.service <<'UNIT'
[Unit]
Description=Gitea (Git with a cup of tea)
After=network.target

[Service]
Type=simple
User=git
Group=git
WorkingDirectory=/var/lib/gitea/
ExecStart=/usr/local/bin/gitea web --config /etc/gitea/app.ini
Restart=on-failure
RestartSec=5s
LimitNOFILE=65535
Environment=USER=git HOME=/var/lib/gitea GITEA_WORK_DIR=/var/lib/gitea

[Install]
WantedBy=multi-user.target
UNIT
  printf '127.0.0.1\tgitea.test\n' >>/etc/hosts
  "$BIN/hovrel_e2e_systemd" call Reload >/dev/null || die "daemon-reload for the handmade unit"
  "$BIN/hovrel_e2e_systemd" call StartUnit gitea.service >/dev/null || die "starting the handmade unit"
  wait_for 10 eval "http_get $port /api/healthz 2>/dev/null | grep -q ' 200 '" || die "the handmade Gitea does not answer on $port"
}

# issue_cert NAME DIR: DIR/NAME.pem (0644) and DIR/NAME.key (0640 root:git
# when there is a git group) for NAME, signed by the scenario's own test CA,
# which joins the CA bundle.
issue_cert() {
  local name=$1 dir=$2 ca=$E/pki-test
  if [[ ! -e $ca/ca.pem ]]; then
    mkdir -p "$ca"
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=hovrel e2e test CA" \
      -keyout "$ca/ca.key" -out "$ca/ca.pem" >/dev/null 2>&1 || die "making the test CA"
    cat "$ca/ca.pem" >>/etc/ssl/certs/ca-certificates.crt
  fi
  mkdir -p "$dir"
  openssl req -newkey rsa:2048 -nodes -subj "/CN=$name" -keyout "$dir/$name.key" \
    -out "$ca/$name.csr" >/dev/null 2>&1 || die "making the key for $name"
  printf 'subjectAltName=DNS:%s\n' "$name" >"$ca/$name.ext"
  openssl x509 -req -in "$ca/$name.csr" -CA "$ca/ca.pem" -CAkey "$ca/ca.key" -CAcreateserial \
    -days 2 -extfile "$ca/$name.ext" -out "$dir/$name.pem" >/dev/null 2>&1 || die "signing $name"
  chmod 0644 "$dir/$name.pem"
  chmod 0640 "$dir/$name.key"
  if getent group git >/dev/null; then chown root:git "$dir/$name.key"; fi
}

# https_get NAME PORT PATH: status line and body of a GET on https://NAME:PORT,
# the certificate verified against the CA bundle.
https_get() {
  curl -sS --max-time 10 --cacert /etc/ssl/certs/ca-certificates.crt \
    -w '\n%{http_code}\n' "https://$1:$2$3"
}

# The terminal UI in tmux, for the UI scenarios: `tm` runs tmux on the
# scenario's own socket; `screen` prints the pane; `ui_wait PATTERN [SECONDS]`
# waits until the pane shows PATTERN (grep -F); `ui_open [COMMAND]` starts a
# shell in a 100x40 pane with only the sandbox's environment and runs bare
# hovrel in it, after COMMAND when given (what the shell showed before);
# `ui_quit` leaves it with ctrl+c and expects exit status 0.
tm() { tmux -S "$E/tmux.sock" "$@"; }
screen() { tm capture-pane -p -t ui; }
ui_wait() {  # PATTERN (grep -F) [SECONDS]
  ui_pattern=$1
  if ! wait_for "${2:-20}" eval 'screen | grep -qF -- "$ui_pattern"'; then
    fail "not on screen: $1"
    screen
    return 1
  fi
}
ui_open() {
  tm -f /dev/null new-session -d -x 100 -y 40 -s ui \
    "env -i PATH=$SYSTEM_PATH HOME=/root LANG=C.UTF-8 TERM=xterm-256color TMPDIR=$E/tmp bash --norc --noprofile"
  tm set-option -t ui status off >/dev/null
  tm send-keys -t ui "PS1='$ '; ${1:+$1; }$BIN/hovrel; echo EXIT=\$?" Enter
  ui_wait "hovrel — Main menu"
}
ui_quit() {
  tm send-keys -t ui C-c
  ui_wait "EXIT=0"
  tm kill-server
}
# ui_install_gitea: from the main menu, Enter on the Gitea entry, on
# "(latest stable)", on behind-proxy and on the form: the install starts.
ui_install_gitea() {
  tm send-keys -t ui Enter
  ui_wait "(latest stable)"
  tm send-keys -t ui Enter
  ui_wait "How should Gitea serve traffic?"
  tm send-keys -t ui Enter
  ui_wait "Install Gitea — version: (latest stable)"
  tm send-keys -t ui Enter
}

# --- hovrel's own update ------------------------------------------------------

# install_hovrel_copy: the binary under test at /usr/local/bin/hovrel, where
# an operator keeps it (debug information left out: it is copied several
# times over), and `hovrel` runs that copy from now on, so that a self-update
# replaces it and not the tool the scenario was started with.
install_hovrel_copy() {
  strip --strip-debug -o /usr/local/bin/hovrel "$BIN/hovrel" 2>/dev/null || cp "$BIN/hovrel" /usr/local/bin/hovrel ||
    die "copying the binary to /usr/local/bin"
  chmod 0755 /usr/local/bin/hovrel
  HOVREL_EXE=/usr/local/bin/hovrel
}

# fixed_data_volume: sets data to a 6 GiB tmpfs for `doctor --data-dir`, so
# that the disk verdict does not depend on the machine running the scenario.
fixed_data_volume() {
  data="$E/data"
  mkdir -p "$data"
  mount -t tmpfs -o size=6g tmpfs "$data" || die "mounting the 6 GiB data volume"
}

# strip_manifest_owners ID: backup ID's manifest as a build that recorded no
# owners below custom/ wrote it.
strip_manifest_owners() {
  local manifest="/var/lib/hovrel/backups/$1/manifest.json"
  python3 - "$manifest" <<'PY' || die "stripping the owners from $manifest"
import json, sys
m = json.load(open(sys.argv[1]))
for f in m["files"]:
    f.pop("entries", None)
json.dump(m, open(sys.argv[1], "w"), indent=2)
PY
}

# program_version EXECUTABLE: the version hovrel reports ("v1.5.0").
program_version() { "$1" version | awk '{print $2}'; }

# --- Gitea's encrypted data -----------------------------------------------------

# The SECRET_KEY Gitea runs with when app.ini sets none.
GITEA_BUILTIN_KEY='!#@FDEWREWR&*('
GITEA_DB=/var/lib/gitea/data/gitea.db
# The operator's template of the rotation scenarios (rotation_host).
ROTATION_TEMPLATE=$E/app.ini.tmpl

# rotation_host: Gitea 1.24.0 installed on SQLite with an app.ini that sets
# no SECRET_KEY; secrets.ini generated and checked; one encrypted row per
# site, in both of Gitea's schemes, seeded under Gitea's built-in key
# (hovrel_e2e_secretdb); and $ROTATION_TEMPLATE, the installed app.ini with
# the four secrets as placeholders.
rotation_host() {
  start_release_host 1.24.0
  install_gitea 1.24.0
  hovrel secrets generate --yes
  [[ $status -eq 0 ]] || { cat "$out" "$err"; die "secrets generate failed"; }
  grep -qxF '4 secrets written to /etc/gitea/secrets.ini' "$out" || fail "secrets generate: $(cat "$out")"
  hovrel secrets check
  [[ $status -eq 0 ]] || { cat "$out" "$err"; die "secrets check failed"; }
  grep -qF 'all 4 secrets present and non-stub in /etc/gitea/secrets.ini' "$out" || fail "secrets check: $(cat "$out")"
  grep -q '^ *SECRET_KEY' /etc/gitea/app.ini && die "the installed app.ini sets a SECRET_KEY"
  mkdir -p "${GITEA_DB%/*}"
  "$BIN/hovrel_e2e_secretdb" seed "$GITEA_DB" "$GITEA_BUILTIN_KEY" || die "seeding $GITEA_DB"
  chown git:git "$GITEA_DB"
  chmod 0640 "$GITEA_DB"
  expect_rows_under "$GITEA_BUILTIN_KEY"
  awk '{ print }
    /^\[server\]$/ { print "LFS_JWT_SECRET = ${LFS_JWT_SECRET}" }
    /^\[security\]$/ { print "SECRET_KEY     = ${SECRET_KEY}"; print "INTERNAL_TOKEN = ${INTERNAL_TOKEN}" }
    END { print ""; print "[oauth2]"; print "JWT_SECRET = ${JWT_SECRET}" }' /etc/gitea/app.ini >"$ROTATION_TEMPLATE"
  # shellcheck disable=SC2016 # placeholders, not expansions
  [[ $(grep -c '\${' "$ROTATION_TEMPLATE") -eq 4 ]] || die "the template lacks a placeholder: $(cat "$ROTATION_TEMPLATE")"
}

# kill_reencryption_in_its_write_phase: `secrets rotate SECRET_KEY
# --reencrypt --yes` on $ROTATION_TEMPLATE killed with SIGKILL between
# app.ini's write and the commit. Gitea takes 4 s to stop, so the run has
# written its record by then; the database's lock, taken by another process
# meanwhile, keeps the write phase waiting (5 s), and the kill comes while
# it waits. Leaves the run's $out, $err and $status (137).
kill_reencryption_in_its_write_phase() {
  local record=/var/lib/hovrel/reencrypt-in-progress.json holder
  echo 4 >"$E/control/gitea-slow-stop"
  hovrel_bg secrets rotate SECRET_KEY --reencrypt --yes --template "$ROTATION_TEMPLATE"
  wait_for 60 test -e "$record" || fail "no record: $(cat "$out" "$err")"
  mkfifo "$E/hold.in"
  "$BIN/hovrel_e2e_secretdb" hold "$GITEA_DB" reads <"$E/hold.in" >"$E/out/hold.out" 2>&1 &
  holder=$!
  exec 7>"$E/hold.in"
  wait_for 10 grep -qxF held "$E/out/hold.out" || die "the database lock was not taken: $(cat "$E/out/hold.out")"
  # Once app.ini is written the write phase begins, and its commit waits 5 s
  # for the reader; the record says so before the transaction begins.
  wait_for 60 eval "grep -qF '\"stage\": \"re-encrypt\"' '$record' && grep -qF '\"rows_under\": \"either key\"' '$record'" ||
    fail "the run never reached its write phase: $(cat "$out" "$err")"
  kill -KILL "$pid"
  wait_hovrel "$pid"
  exec 7>&-
  wait "$holder" || fail "the lock holder: $(cat "$E/out/hold.out")"
  rm -f "$E/control/gitea-slow-stop" "$E/hold.in"
  [[ $status -eq 137 ]] || fail "hovrel was not killed (status $status): $(cat "$out")"
}

# rotated_host: rotation_host backed up as $before_rotation, then rotated
# with re-encryption: every row is under $new_key, which app.ini names.
rotated_host() {
  rotation_host
  hovrel backup
  expect_status 0
  before_rotation="$(sed -n 's/^backup \(.*\) created .*/\1/p' "$out")"
  [[ -n $before_rotation ]] || die "no backup id in: $(cat "$out")"
  rotate_reencrypting
}

# rotate_reencrypting: `secrets rotate SECRET_KEY --reencrypt` on
# $ROTATION_TEMPLATE: every row is under $new_key, which app.ini names.
rotate_reencrypting() {
  hovrel secrets rotate SECRET_KEY --reencrypt --yes --template "$ROTATION_TEMPLATE"
  expect_status 0
  new_key="$(ini_value /etc/gitea/app.ini security SECRET_KEY)"
  [[ -n $new_key && $new_key != "$GITEA_BUILTIN_KEY" ]] || die "app.ini's SECRET_KEY after the rotation: '$new_key'"
  expect_rows_under "$new_key"
}

# ini_value FILE SECTION KEY: the value of KEY in SECTION ("" for the top).
ini_value() {
  awk -v want="$2" -v key="$3" '
    /^[ \t]*\[/ { s = $0; gsub(/^[ \t]*\[|\][ \t]*$/, "", s); next }
    s == want && index($0, "=") { k = substr($0, 1, index($0, "=") - 1); gsub(/[ \t]/, "", k)
      if (k == key) { v = substr($0, index($0, "=") + 1); sub(/^[ \t]+/, "", v); sub(/[ \t\r]+$/, "", v); print v; exit } }' "$1"
}

# expect_rows_under KEY: every seeded row decrypts under KEY to what was seeded.
expect_rows_under() {
  local report
  report="$("$BIN/hovrel_e2e_secretdb" check "$GITEA_DB" "$1" 2>&1)" || fail "rows not under the expected key:"$'\n'"$report"
}

# expect_secrets_agree: app.ini and secrets.ini name the same SECRET_KEY and
# INTERNAL_TOKEN, and every seeded row opens under that SECRET_KEY.
expect_secrets_agree() {
  local key
  key="$(ini_value /etc/gitea/app.ini security SECRET_KEY)"
  [[ $(ini_value /etc/gitea/secrets.ini secrets SECRET_KEY) == "$key" ]] ||
    fail "secrets.ini's SECRET_KEY is not app.ini's"
  [[ $(ini_value /etc/gitea/secrets.ini secrets INTERNAL_TOKEN) == "$(ini_value /etc/gitea/app.ini security INTERNAL_TOKEN)" ]] ||
    fail "secrets.ini's INTERNAL_TOKEN is not app.ini's"
  expect_rows_under "$key"
}

# db_state: the database and its sidecars, byte for byte.
db_state() { sha256sum "$GITEA_DB"* 2>/dev/null; }
