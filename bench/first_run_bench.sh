#!/bin/sh
# A new user's first run: the time from `make run` in a fresh clone (with the
# dependencies present and the compiler cache off) to the first page served.
# Run by hand, never from ctest:
#
#   bench/first_run_bench.sh [REPOSITORY [BRANCH]]
#
# REPOSITORY defaults to this checkout, BRANCH to its current branch. The
# clone gets a config.json that listens on a free loopback port, so that the
# run does not need :8080. A second `make run` in the same tree is timed too
# (nothing to rebuild). Wall times depend on what else runs: the load average
# is printed before and after, and the build's CPU time beside each run.
set -eu
. "$(dirname "$0")/lib.sh"

repo=${1:-$(cd "$(dirname "$0")/.." && pwd)}
branch=${2:-$(git -C "$repo" rev-parse --abbrev-ref HEAD)}
work=$(mktemp -d /tmp/kilnyard-first-run-XXXXXX)
run_pid=""
cleanup() {
  # `make run` leads its own process group (setsid below): end all of it.
  [ -n "$run_pid" ] && kill -TERM "-$run_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

git clone -q --branch "$branch" "$repo" "$work/src"
port=$(free_port)
printf '{"Addr": "127.0.0.1:%s", "DataDir": "./data"}' "$port" >"$work/src/config.json"

# time_to_page LABEL: start `make run`, wait for the index page, stop it.
time_to_page() {
  start=$(date +%s.%N)
  (cd "$work/src" && exec setsid env CCACHE_DISABLE=1 make run >"$work/run.log" 2>&1) &
  run_pid=$!
  until curl -s -o /dev/null "http://127.0.0.1:$port/"; do
    if ! kill -0 "$run_pid" 2>/dev/null; then
      echo "make run ended before serving; see its output:" >&2
      tail -20 "$work/run.log" >&2
      exit 1
    fi
    sleep 0.2
  done
  end=$(date +%s.%N)
  # CPU time of everything make waited for: the configure and the build, which
  # varies much less than wall time when other work shares the machine.
  cpu=$(awk -v hz="$(getconf CLK_TCK)" '{ printf "%.0f", ($16 + $17) / hz }' "/proc/$run_pid/stat")
  kill -TERM "-$run_pid" 2>/dev/null || true
  wait "$run_pid" 2>/dev/null || true
  run_pid=""
  awk -v a="$start" -v b="$end" -v l="$1" -v cpu="$cpu" \
    'BEGIN { printf "%s: %.1f s to the first page (build CPU time %s s)\n", l, b - a, cpu }'
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
time_to_page "fresh clone"
time_to_page "second run, built tree"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
