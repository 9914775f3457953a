#!/usr/bin/env bash
# Runs one end-to-end scenario on a throw-away host of its own:
#
#   bash e2e/run.sh e2e/scenarios/FAMILY_name.sh
#
# with HOVREL_E2E_BIN, HOVREL_E2E_SYSTEMD, HOVREL_E2E_RELEASEHOST and
# HOVREL_E2E_KEYS set (CTest sets them; see README.md). Exit status 0 when the
# scenario passed, 1 when it failed, 77 when this machine cannot run it
# (under CI, any non-empty CI, that is a failure too: status 1, naming the
# reason).
#
# Everything lives in one temporary directory: the tools are copied there
# first, then the scenario runs as the first process of new mount, network
# and PID namespaces (lib.sh builds the host inside). When that process ends
# the kernel kills whatever the scenario left running and drops its mounts;
# the directory is removed afterwards (kept with HOVREL_E2E_KEEP=1).
set -u

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=ci.sh
source "$here/ci.sh" || { echo "FAIL: $here/ci.sh not found"; exit 1; }

if [[ ${1-} == --inside ]]; then
  # shellcheck source=lib.sh
  source "$here/lib.sh"
  sandbox_main "$2" "$3"
  exit $?
fi

cannot_run() {
  if under_ci; then
    echo "FAIL: $* (under CI a scenario that cannot run fails)"
    exit 1
  fi
  echo "SKIP: $*"
  exit 77
}

scenario="${1:?usage: run.sh SCENARIO.sh}"
if [[ ${HOVREL_E2E_AUDIT-} == 0 ]] && under_ci; then
  echo "FAIL: HOVREL_E2E_AUDIT=0 turns the syscall audit off, which CI never does (CI=${CI})"
  exit 1
fi
[[ $(id -u) -eq 0 ]] || cannot_run "end-to-end scenarios need root: they build a private host in Linux namespaces"
command -v unshare >/dev/null || cannot_run "unshare (util-linux) is not installed"
missing=()
tools=(dbus-daemon ip mount useradd git python3 sha256sum)
# Every run of the binary is traced for the syscall audit (lib.sh).
[[ ${HOVREL_E2E_AUDIT-} == 0 ]] || tools+=(strace)
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
((${#missing[@]} == 0)) || { echo "FAIL: the sandbox needs these commands: ${missing[*]}" >&2; exit 1; }
for var in HOVREL_E2E_BIN HOVREL_E2E_SYSTEMD HOVREL_E2E_RELEASEHOST HOVREL_E2E_KEYS HOVREL_E2E_BIN_V99 \
  HOVREL_E2E_SECRETDB; do
  [[ -n ${!var-} ]] || { echo "FAIL: $var is not set; run the scenarios through ctest -L e2e" >&2; exit 1; }
done

work="$(mktemp -d "/tmp/hovrel-e2e.XXXXXX")" || exit 1
chmod 0755 "$work"
# shellcheck disable=SC2317 # called by the trap
cleanup() {
  if [[ ${HOVREL_E2E_KEEP-} == 1 ]]; then
    echo "kept $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

unshare --mount --net --pid --fork true 2>/dev/null ||
  cannot_run "this machine does not allow new mount, network and PID namespaces (unshare failed)"
# The host is built from overlay mounts; some kernels and containers refuse them.
mkdir -p "$work/probe"
unshare --mount --fork sh -c "mount --make-rprivate / && mount -t tmpfs tmpfs '$work/probe' &&
  mkdir '$work/probe/l' '$work/probe/u' '$work/probe/w' &&
  mount -t overlay overlay -o lowerdir='$work/probe/l',upperdir='$work/probe/u',workdir='$work/probe/w' '$work/probe/l'" \
  2>/dev/null || cannot_run "this machine does not allow overlay mounts in a mount namespace"
rmdir "$work/probe"

# The build tree may lie under a path the sandbox covers (/var, /usr/local),
# so the scenario gets copies of everything it runs.
mkdir -p "$work/bin/keys"
cp "$HOVREL_E2E_BIN" "$work/bin/hovrel"
# The self-update scenarios' newer release.
cp "$HOVREL_E2E_BIN_V99" "$work/bin/hovrel-v99.0.0"
cp "$HOVREL_E2E_SYSTEMD" "$work/bin/hovrel_e2e_systemd"
cp "$HOVREL_E2E_RELEASEHOST" "$work/bin/hovrel_e2e_releasehost"
cp "$HOVREL_E2E_SECRETDB" "$work/bin/hovrel_e2e_secretdb"
cp "$HOVREL_E2E_KEYS"/test-key.asc "$HOVREL_E2E_KEYS"/test-key.fingerprint \
  "$HOVREL_E2E_KEYS"/test-secret.asc "$work/bin/keys/"
cp "$here/run.sh" "$here/ci.sh" "$here/lib.sh" "$here/syscall_audit.py" "$here/fake_gitea.py" "$here/fake_runner.py" "$here/fake_host_tools.sh" "$work/bin/"
cp "$scenario" "$work/bin/scenario.sh"
# Further tools a caller runs inside (the benchmarks), colon-separated.
IFS=: read -ra extra_bin <<<"${HOVREL_E2E_EXTRA_BIN-}"
for tool in "${extra_bin[@]}"; do
  cp "$tool" "$work/bin/" || exit 1
done

# --kill-child: should this script be killed (a CTest time-out), the
# namespace's first process goes too, and with it every process inside.
unshare --mount --net --pid --fork --mount-proc --kill-child -- \
  bash "$work/bin/run.sh" --inside "$work" "$(basename "$scenario")"
status=$?
# A scenario that stopped on its own with 77 said why; CI takes no skip.
if [[ $status -eq 77 ]] && under_ci; then
  echo "FAIL: the scenario could not run on this machine (under CI that fails)"
  status=1
fi
if [[ $status -ne 0 && -d $work/logs ]]; then
  for f in "$work"/logs/*.log "$work"/logs/journal/*.log; do
    [[ -s $f ]] || continue
    echo "----- ${f#"$work"/} -----"
    tail -n 60 "$f"
  done
fi
exit $status
