#!/usr/bin/env bash
# How the server holds up as its history grows, for each store: with 0,
# 10,000, 100,000 and 1,000,000 builds already recorded, the start-up time,
# the peak memory, the latency of the index and of /api/builds, the trigger's
# latency (clone, then an append) and the builds per second that triggers
# from three clients sustain on a trivial Makefile (with the token, so that
# no trigger joins another's build). Run by hand:
#   bench/scale_bench.sh [path/to/kilnyard] [builds per size]
# Knobs: STORES (default "json sqlite"), COUNTS (default
# "0 10000 100000 1000000"), SAMPLES (page requests timed, default 21),
# SCALE_DIR (where the data goes, default /var/tmp; 2 GiB a store at 1M),
# EXTRA_CONFIG (more configuration members, such as '"BackupEvery": 0').
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
bin=$(realpath "${1:-build/kilnyard}")
runs=${2:-30}
stores=${STORES:-json sqlite}
counts=${COUNTS:-0 10000 100000 1000000}
samples=${SAMPLES:-21}
# On a disk, not in /tmp, which may be in memory; open to the sandbox's
# build user.
work=$(mktemp -d "${SCALE_DIR:-/var/tmp}/kilnyard-scale-XXXXXX")
chmod 755 "$work"
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fixture_repo "$work" "$(printf 'kilnyard-artifacts:\n\tmkdir -p kilnyard-artifacts\n\tcp README kilnyard-artifacts/')"

ms() { awk -v s="$1" 'BEGIN { printf "%.1f", s * 1000 }'; }

# A record count as "10k" or "1M".
short() { awk -v n="$1" 'BEGIN { if (n >= 1e6) printf "%gM", n / 1e6; else if (n >= 1e3) printf "%gk", n / 1e3; else print n }'; }

# times URL: SAMPLES sequential GETs of URL, "median p99" in seconds.
times() {
  local t
  t=$(for _ in $(seq "$samples"); do curl -s -o /dev/null -w '%{time_total}\n' "$1"; done)
  echo "$(median <<<"$t") $(percentile 99 <<<"$t")"
}

# Builds ended since start-up, from /metrics.
ended() {
  curl -s "http://127.0.0.1:$port/metrics" |
    awk '/^kilnyard_builds_total/ { n += $2 } END { print n + 0 }'
}

# Builds running or waiting, from /metrics.
busy() {
  curl -s "http://127.0.0.1:$port/metrics" |
    awk '/^kilnyard_builds_(running|queued) / { n += $2 } END { print n + 0 }'
}

# start: the server in $dir, in the background, until it answers.
start() {
  (cd "$dir" && exec "$bin" start --config config.json >stdout 2>stderr) &
  server_pid=$!
  until curl -s -o /dev/null "http://127.0.0.1:$port/service-script"; do
    kill -0 "$server_pid" 2>/dev/null || { echo "the server did not start" >&2; cat "$dir/stderr" >&2; exit 1; }
    sleep 0.01
  done
}

printf '%-6s %5s %9s %8s %13s %13s %17s %9s\n' store size start peak "index p50/p99" "api p50/p99" "trigger p50/p99" "builds/s"
for count in $counts; do
  seeded=
  if [[ $count -gt 0 ]]; then
    seeded=$work/seed-$count
    seed "$seeded" "$count"
  fi
  for store in $stores; do
    dir=$work/$store-$count
    mkdir -p "$dir/data"
    port=$(free_port)
    cat >"$dir/config.json" <<EOF
{"Addr": "127.0.0.1:$port", "RepoLocator": "$url", "RepoName": "bench", "DataDir": "data",
 "Cleanup": true, "Token": "bench", "TestCommands": [], "KeepBackups": 1, "Store": "$store"${EXTRA_CONFIG:+, $EXTRA_CONFIG}}
EOF
    if [[ -n $seeded ]]; then
      if [[ $store == sqlite ]]; then
        (cd "$dir" && "$bin" db import "$seeded/data/db.json" --config config.json 2>/dev/null)
      else
        cp "$seeded/data/db.json" "$dir/data/db.json"
      fi
    fi
    # A first start ends the seed's unfinished builds, as the first start
    # after a crash would; the start timed is a plain restart.
    start
    kill "$server_pid" && wait "$server_pid" 2>/dev/null || true
    sync
    t0=${EPOCHREALTIME/./}
    start
    start_ms=$(((${EPOCHREALTIME/./} - t0) / 1000))

    read -r index50 index99 <<<"$(times "http://127.0.0.1:$port/")"
    read -r api50 api99 <<<"$(times "http://127.0.0.1:$port/api/builds")"

    before=$(ended)
    # Three clients, as many as the server prepares builds at once.
    t0=${EPOCHREALTIME/./}
    replies=$(seq "$runs" | xargs -P 3 -I{} curl -s -o /dev/null -w '%{http_code} %{time_total}\n' \
      "http://127.0.0.1:$port/build?branch=main&token=bench")
    if grep -qv '^202 ' <<<"$replies"; then echo "a trigger failed: $replies" >&2; exit 1; fi
    deadline=$((SECONDS + 1800))
    until [[ $(($(ended) - before)) -ge $runs && $(busy) -eq 0 ]]; do
      ((SECONDS < deadline)) || { echo "builds did not end" >&2; exit 1; }
      sleep 0.02
    done
    elapsed_us=$((${EPOCHREALTIME/./} - t0))
    peak_kib=$(awk '/^VmHWM/ { print $2 }' "/proc/$server_pid/status")
    kill "$server_pid" && wait "$server_pid" 2>/dev/null || true
    server_pid=

    latencies=$(cut -d' ' -f2 <<<"$replies")
    printf '%-6s %5s %6d ms %5d MiB %6s/%-6s %6s/%-6s %8s/%-8s %9.1f\n' \
      "$store" "$(short "$count")" "$start_ms" $((peak_kib / 1024)) \
      "$(ms "$index50")" "$(ms "$index99")" "$(ms "$api50")" "$(ms "$api99")" \
      "$(ms "$(median <<<"$latencies")")" "$(ms "$(percentile 99 <<<"$latencies")")" \
      "$(awk -v n="$runs" -v us="$elapsed_us" 'BEGIN { print n / (us / 1e6) }')"
    rm -rf "$dir"
  done
  [[ -n $seeded ]] && rm -rf "$seeded"
done
echo "(times in ms; start = exec to first answer; peak = the server's VmHWM)"
