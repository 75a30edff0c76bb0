#!/usr/bin/env bash
# Build overhead: median wall time from sending GET /build to the record's
# StoppedAt, next to the raw commands doing the same work
# (git clone --depth 2, make kilnyard-artifacts, mv), on a tiny fixture
# repository behind a file:// URL. Runs alternate between the two so that
# background load hits both alike. Run by hand:
#   bench/build_bench.sh [path/to/kilnyard] [runs]
set -euo pipefail

. "$(dirname "$0")/lib.sh"
bin=$(realpath "${1:-build/kilnyard}")
runs=${2:-21}
# SANDBOX=none measures the server without the build sandbox (older servers
# ignore the key).
sandbox=${SANDBOX:-bwrap}
work=$(mktemp -d /tmp/kilnyard-bench-XXXXXX)
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The fixture: two commits, a Makefile whose target leaves one small file.
fixture_repo "$work" "$(printf 'kilnyard-artifacts:\n\t@echo building\n\tmkdir -p kilnyard-artifacts\n\tcp README kilnyard-artifacts/bench-linux-amd64')" two

mkdir -p "$work/server" "$work/raw"
cat >"$work/server/config.json" <<EOF
{"Addr": "127.0.0.1:0", "RepoLocator": "$url", "RepoName": "bench", "DataDir": "data",
 "Cleanup": true, "Token": "bench", "TestCommands": [], "Sandbox": "$sandbox"}
EOF
start_kilnyard "$work/server"

# StoppedAt of record $1 in db.json (records are written in ID order, one
# StoppedAt line each), or nothing while it runs.
stopped_at() {
  grep -o '"StoppedAt": "[^"]*"' "$work/server/data/db.json" 2>/dev/null |
    sed -n "$(($1 + 1))s/.*: \"\(.*\)\"/\1/p"
}
median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

kiln=()
raw=()
for i in $(seq 0 $((runs - 1))); do
  # Connected first, so that the clock starts when the request is sent; the
  # shell's own /dev/tcp keeps a client program's start-up out of the time.
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  # The shell's own clock in microseconds: no subshell inside a measured span.
  t0=${EPOCHREALTIME/./}
  printf 'GET /build?branch=main HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >&3
  read -r _ code _ <&3
  exec 3<&-
  [[ $code == 202 ]] || { echo "trigger answered $code" >&2; exit 1; }
  deadline=$((SECONDS + 60))
  until stopped=$(stopped_at "$i") && [[ -n $stopped ]]; do
    ((SECONDS < deadline)) || { echo "build $i did not end" >&2; exit 1; }
    sleep 0.005
  done
  kiln+=($(($(date -d "$stopped" +%s%N) - t0 * 1000)))

  dir="$work/raw/$i"
  t0=${EPOCHREALTIME/./}
  git clone -q --depth 2 -- "$url" "$dir/repo" &&
    make -s -C "$dir/repo" kilnyard-artifacts >/dev/null &&
    mv "$dir/repo/kilnyard-artifacts" "$dir/build-main"
  t1=${EPOCHREALTIME/./}
  raw+=($(((t1 - t0) * 1000)))
  rm -rf "$dir"
done

kiln_med=$(printf '%s\n' "${kiln[@]}" | median)
raw_med=$(printf '%s\n' "${raw[@]}" | median)
# Each kilnyard run next to the raw run right after it: the paired difference
# follows the overhead more closely than the medians do when load drifts.
pair_med=$(for i in "${!kiln[@]}"; do echo $((kiln[i] - raw[i])); done | median)
awk -v k="$kiln_med" -v r="$raw_med" -v p="$pair_med" -v n="$runs" 'BEGIN {
  over = k - r
  limit = (r * 0.10 > 20e6) ? r * 0.10 : 20e6
  printf "runs: %d\n", n
  printf "kilnyard, GET /build -> StoppedAt: median %.1f ms\n", k / 1e6
  printf "raw clone + make + mv:             median %.1f ms\n", r / 1e6
  printf "overhead: %.1f ms (%.1f%%); target under %.1f ms: %s\n", over / 1e6, 100 * over / r,
         limit / 1e6, (over < limit) ? "met" : "NOT met"
  printf "median of paired differences: %.1f ms\n", p / 1e6
}'
