# shellcheck shell=bash
# One round of bench/download_bench.sh, sourced by e2e/run.sh on a fresh
# sandboxed host (e2e/lib.sh builds it): the release host serves Gitea
# $version, an executable of BENCH_MIB MiB, over HTTPS on loopback, and the
# round times, in an order that turns with BENCH_ROUND:
#   stage    `hovrel gitea install --yes` as an operator runs it (with
#            --to when BENCH_INSTALL is "version"), from the line
#            "==> download" to the "done in" that closes the stage, as the
#            lines reach a reader of its standard output
#   fetch    hovrel_download_fetch: the fetcher alone, checks and all, as a
#            process of its own
#   plain    curl -o of the executable, nothing checked
#   shell    curl -o of the executable, its .sha256 and .asc, then sha256sum
#            and gpgv
# Every one of them trusts the host's CA bundle and writes below /usr/local,
# where the install puts the executable. Prints one line:
#   RESULT stage=S done_in=S fetch=S plain=S shell=S stage_hwm_kb=K fetch_rss_kb=K fetch_base_kb=K

mib=${BENCH_MIB:?} round=${BENCH_ROUND:?} install=${BENCH_INSTALL:-latest}
version=1.24.0
case $(uname -m) in
  x86_64) arch=amd64 ;;
  aarch64) arch=arm64 ;;
  i?86) arch=386 ;;
  arm*) arch=arm-6 ;;
  *) die "no Gitea release for $(uname -m)" ;;
esac
url=https://$RELEASE_HOST/gitea/$version/gitea-$version-linux-$arch
bundle=/etc/ssl/certs/ca-certificates.crt
scratch=/usr/local/bench
mkdir -p "$scratch"

# The fake Gitea, with the artefact's bulk after the line that replaces the
# shell: whatever runs it never reads that far. It is kept on the sandbox's
# /run (a tmpfs): in $E, on the machine's disk, its write-back would run
# during the timings.
small=$(make_gitea "$version")
big=/run/gitea-$version-bench
{
  printf '#!/bin/sh\nexec %s "$@"\n' "$small"
  head -c $((mib << 20)) /dev/urandom
} >"$big" || die "making the artefact"
chmod 0755 "$big"
start_release_host "$version=$big"

export GNUPGHOME=$E/gnupg
mkdir -m 0700 "$GNUPGHOME"
gpg --batch --quiet --dearmor -o "$E/key.gpg" <"$BIN/keys/test-key.asc" || die "reading the signing key"

# The time now, in seconds.
now() { printf '%s\n' "$EPOCHREALTIME"; }
elapsed() { awk -v s="$1" -v e="$2" 'BEGIN { printf "%.3f", e - s }'; }

# Each line of hovrel's output with the time it arrived; at the end of the
# download stage, hovrel's own peak RSS so far.
stamp() {
  local pid=$1 line stage=""
  while IFS= read -r line; do
    printf '%s %s\n' "$EPOCHREALTIME" "$line"
    [[ $line == "==> "* ]] && stage=${line#==> }
    if [[ $stage == download && $line == "    done in "* ]]; then
      awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status" >"$E/out/stage.hwm"
    fi
  done
}

run_stage() {
  local args=(gitea install --yes) pid
  [[ $install == version ]] && args+=(--to "$version")
  mkfifo "$E/out/stage.pipe"
  env -i PATH="$SYSTEM_PATH" HOME=/root LANG=C.UTF-8 TMPDIR="$E/tmp" "$BIN/hovrel" "${args[@]}" \
    </dev/null >"$E/out/stage.pipe" 2>"$E/out/stage.err" &
  pid=$!
  stamp "$pid" <"$E/out/stage.pipe" >"$E/out/stage.out"
  wait "$pid" || die "hovrel ${args[*]} failed: $(cat "$E/out/stage.err")"
  awk '
    $2 == "==>" { stage = $3 }
    $2 == "==>" && stage == "download" { start = $1 }
    stage == "download" && $2 == "done" && $3 == "in" { printf "%.3f %s\n", $1 - start, $4; exit }
  ' "$E/out/stage.out" >"$E/out/stage.time"
  read -r t_stage t_done_in <"$E/out/stage.time" || die "no download stage in: $(cat "$E/out/stage.out")"
  t_done_in=$(awk -v d="$t_done_in" 'BEGIN {
    if (d ~ /ms$/) printf "%.3f", substr(d, 1, length(d) - 2) / 1000
    else printf "%.3f", substr(d, 1, length(d) - 1)
  }')
}

run_fetch() {
  local start end
  start=$(now)
  "$BIN/hovrel_download_fetch" "$url" "$BIN/keys/test-key.asc" "$bundle" "$scratch" >"$E/out/fetch.out" ||
    die "hovrel_download_fetch failed"
  end=$(now)
  t_fetch=$(elapsed "$start" "$end")
  rm -f "$scratch"/hovrel-download-*
}

run_plain() {
  local start end
  start=$(now)
  curl -sSf -o "$scratch/artefact" "$url" || die "curl -o failed"
  end=$(now)
  t_plain=$(elapsed "$start" "$end")
  rm -f "$scratch/artefact"
}

run_shell() {
  local start end name=${url##*/}
  start=$(now)
  (
    cd "$scratch" || exit 1
    curl -sSf -o "$name" "$url" -o "$name.sha256" "$url.sha256" -o "$name.asc" "$url.asc" &&
      sha256sum --quiet -c "$name.sha256" &&
      gpgv --quiet --keyring "$E/key.gpg" "$name.asc" "$name" 2>/dev/null
  ) || die "the shell pipeline failed"
  end=$(now)
  t_shell=$(elapsed "$start" "$end")
  rm -f "$scratch/$name"*
}

order=(stage fetch plain shell)
for ((k = 0; k < ${#order[@]}; k++)); do
  "run_${order[$(((round + k) % ${#order[@]}))]}"
done
read -r _ _ fetch_rss fetch_base _ <"$E/out/fetch.out"
printf 'RESULT stage=%s done_in=%s fetch=%s plain=%s shell=%s stage_hwm_kb=%s fetch_rss_kb=%s fetch_base_kb=%s\n' \
  "$t_stage" "$t_done_in" "$t_fetch" "$t_plain" "$t_shell" "$(cat "$E/out/stage.hwm")" "$fetch_rss" "$fetch_base"
