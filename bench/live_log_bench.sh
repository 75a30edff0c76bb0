#!/usr/bin/env bash
# Live output under load: a build that prints 50 MiB over about ten seconds
# (fifty 1 MiB bursts 0.2 s apart), run alone and with READERS clients
# following GET /build/{id}/log from its start. Reports the build's Duration
# (from its record) both ways, the server's CPU time per reader per MiB sent,
# and the server's peak memory for the build run alone against the output it
# kept. Runs alternate between the two kinds so that background load hits
# both alike. Run by hand:
#   bench/live_log_bench.sh [path/to/kilnyard] [runs of each kind] [readers]
set -euo pipefail
here=$(dirname "$0")
. "$here/lib.sh"

bin=$(realpath "${1:-build/kilnyard}")
runs=${2:-3}
readers=${3:-100}
work=$(mktemp -d /tmp/kilnyard-bench-XXXXXX)
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then kill -9 "$server_pid" 2>/dev/null || true; fi
  jobs -p | xargs -r kill 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A second before the first byte, so that every reader is in place.
fixture_repo "$work" "$(cat <<'EOF'
kilnyard-artifacts:
	@sleep 1; i=0; while [ $$i -lt 50 ]; do i=$$((i+1)); head -c 1048576 /dev/zero | tr '\0' x | fold -w 127; sleep 0.2; done
EOF
)"

mkdir -p "$work/server"
cat >"$work/server/config.json" <<EOF
{"Addr": "127.0.0.1:0", "RepoLocator": "file://$work/repo.git", "RepoName": "bench",
 "DataDir": "data", "Cleanup": true, "Token": "bench", "TestCommands": []}
EOF
start_kilnyard "$work/server"

# Field $2 of record $1 in db.json ("StoppedAt" or "Duration"), or nothing.
field() {
  python3 - "$work/server/data/db.json" "$1" "$2" <<'EOF'
import json, sys
try:
    builds = json.load(open(sys.argv[1]))
    value = builds[int(sys.argv[2])].get(sys.argv[3])
    print("" if value is None else value)
except (OSError, ValueError, IndexError):
    print("")
EOF
}
# The server's CPU time so far, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$server_pid/stat"; }
kib() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$server_pid/status"; }

id=0
# run_build READERS: one build; leaves "duration_ns cpu_ticks bytes_read" in
# $work/result.
run_build() {
  local n=$1 before after out
  before=$(cpu_ticks)
  curl -s -o /dev/null "http://127.0.0.1:$port/build?branch=main"
  out="$work/readers-$id"
  mkdir -p "$out"
  local pids=()
  for r in $(seq "$n"); do
    curl -s -N -o /dev/null -w '%{size_download}\n' "http://127.0.0.1:$port/build/$id/log" \
      >"$out/$r" &
    pids+=($!)
  done
  until [[ -n $(field "$id" StoppedAt) ]]; do sleep 0.05; done
  # The readers only: the server is a child of this script too.
  if ((n > 0)); then wait "${pids[@]}"; fi
  after=$(cpu_ticks)
  local bytes=0
  if ((n > 0)); then bytes=$(cat "$out"/* | awk '{ s += $1 } END { print s }'); fi
  echo "$(field "$id" Duration) $((after - before)) $bytes" >"$work/result"
  id=$((id + 1))
}

# Memory first, on a server that has run nothing yet.
rss_before=$(kib VmRSS)
run_build 0
read -r d0 c0 _ <"$work/result"
hwm=$(kib VmHWM)
kept=$(python3 -c "import json,sys; print(len(json.load(open(sys.argv[1]))[0]['Stdout']))" \
  "$work/server/data/db.json")

alone=("$d0")
alone_cpu=("$c0")
with=()
with_cpu=()
read_bytes=()
for i in $(seq "$runs"); do
  run_build "$readers"
  read -r d c b <"$work/result"
  with+=("$d")
  with_cpu+=("$c")
  read_bytes+=("$b")
  if ((i < runs)); then
    run_build 0
    read -r d c _ <"$work/result"
    alone+=("$d")
    alone_cpu+=("$c")
  fi
done

hz=$(getconf CLK_TCK)
alone_med=$(printf '%s\n' "${alone[@]}" | median)
with_med=$(printf '%s\n' "${with[@]}" | median)
alone_cpu_med=$(printf '%s\n' "${alone_cpu[@]}" | median)
with_cpu_med=$(printf '%s\n' "${with_cpu[@]}" | median)
bytes_med=$(printf '%s\n' "${read_bytes[@]}" | median)
awk -v a="$alone_med" -v w="$with_med" -v ca="$alone_cpu_med" -v cw="$with_cpu_med" \
  -v hz="$hz" -v n="$readers" -v bytes="$bytes_med" -v kept="$kept" -v rss="$rss_before" \
  -v hwm="$hwm" -v runs="$runs" 'BEGIN {
  mib = kept / 1048576
  printf "runs of each kind: %d; output per build: %.1f MiB\n", runs, mib
  printf "build duration alone:            median %.2f s\n", a / 1e9
  printf "build duration with %d readers: median %.2f s (%+.1f%%; target within 10%%)\n",
         n, w / 1e9, 100 * (w - a) / a
  printf "bytes read by the readers: %.1f MiB of %.1f MiB expected\n", bytes / 1048576, n * mib
  per = (cw - ca) / hz * 1e6 / (n * mib)
  printf "server CPU: %.2f s alone, %.2f s with readers; %.1f us per reader per MiB\n",
         ca / hz, cw / hz, per
  printf "server memory: %.1f MiB before, peak %.1f MiB: %.2f x the kept output above the start\n",
         rss / 1024, hwm / 1024, (hwm - rss) * 1024 / kept
}'
