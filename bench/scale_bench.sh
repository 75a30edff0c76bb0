#!/usr/bin/env bash
# Where one process with one database file starts to bite: with 0, 10,000
# and 100,000 builds already recorded, the start-up time (database load), the
# index page's time, the trigger's latency (clone, then an append that saves
# the whole database) and the builds per second that sequential triggers
# sustain from three clients on a trivial Makefile. Run by hand:
#   bench/scale_bench.sh [path/to/kilnyard] [builds per size]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
bin=$(realpath "${1:-build/kilnyard}")
runs=${2:-20}
work=$(mktemp -d /tmp/kilnyard-bench-XXXXXX)
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fixture_repo "$work" "$(printf 'kilnyard-artifacts:\n\tmkdir -p kilnyard-artifacts\n\tcp README kilnyard-artifacts/')"

ms() { awk -v s="$1" 'BEGIN { printf "%.0f", s * 1000 }'; }

for count in 0 10000 100000; do
  dir=$work/s$count
  mkdir -p "$dir/data"
  [[ $count -gt 0 ]] && seed "$dir" "$count"
  size=$(stat -c %s "$dir/data/db.json" 2>/dev/null || echo 0)
  port=$(free_port)
  cat >"$dir/config.json" <<EOF
{"Addr": "127.0.0.1:$port", "RepoLocator": "$url", "RepoName": "bench", "DataDir": "data",
 "Cleanup": true, "Token": "bench", "TestCommands": [], "KeepBackups": 1}
EOF
  t0=${EPOCHREALTIME/./}
  (cd "$dir" && exec "$bin" start --config config.json >stdout 2>stderr) &
  server_pid=$!
  wait_port "$port" /service-script
  start_ms=$(((${EPOCHREALTIME/./} - t0) / 1000))

  index=$(for _ in 1 2 3 4 5; do
    curl -s -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$port/"
  done | median)

  # Three clients, as many as the server prepares builds at once.
  t0=${EPOCHREALTIME/./}
  replies=$(seq "$runs" | xargs -P 3 -I{} curl -s -o /dev/null -w '%{http_code} %{time_total}\n' \
    "http://127.0.0.1:$port/build?branch=main")
  if grep -qv '^202 ' <<<"$replies"; then echo "a trigger failed: $replies" >&2; exit 1; fi
  deadline=$((SECONDS + 600))
  # Every record ended (interrupted seeds are ended at start-up): no null
  # StoppedAt left in the saved database.
  while grep -q '"StoppedAt": null' "$dir/data/db.json"; do
    ((SECONDS < deadline)) || { echo "builds did not end" >&2; exit 1; }
    sleep 0.05
  done
  elapsed_us=$((${EPOCHREALTIME/./} - t0))
  kill "$server_pid" && wait "$server_pid" 2>/dev/null || true
  server_pid=

  printf '%6d builds (db.json %4d MiB): start %5d ms, index %5s ms, trigger median %5s ms, %5.1f builds/s\n' \
    "$count" $((size / 1048576)) "$start_ms" "$(ms "$index")" \
    "$(ms "$(cut -d' ' -f2 <<<"$replies" | median)")" \
    "$(awk -v n="$runs" -v us="$elapsed_us" 'BEGIN { print n / (us / 1e6) }')"
  rm -rf "$dir"
done
