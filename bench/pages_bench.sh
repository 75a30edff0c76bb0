#!/bin/sh
# The pages against nginx serving the very same HTML from files, on loopback,
# runs alternated: the index with 1,000 and with 10,000 builds, and the page of
# a build with 1 MiB of output; then the median time to the first byte of the
# 10,000-build index, which the server renders whole before it sends anything,
# its p99 latency under load, and the start-up time and peak memory with the
# 10,000 builds.
# Run by hand, never from ctest:
#
#   scripts/install-deps --bench
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel -j2
#   bench/pages_bench.sh build-rel/kilnyard
#
# Knobs: DURATION (seconds per run, default 10), ROUNDS (default 3),
# CONNECTIONS (default 32), THREADS (wrk, default 2), SAMPLES (sequential
# requests for the render time, default 31), STARTS (start-ups timed, default 7).
set -eu
. "$(dirname "$0")/lib.sh"

KILNYARD=${1:-build/kilnyard}
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-3}
CONNECTIONS=${CONNECTIONS:-32}
THREADS=${THREADS:-2}
SAMPLES=${SAMPLES:-31}

for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "missing $tool: scripts/install-deps --bench" >&2; exit 1; }
done
[ -x "$KILNYARD" ] || { echo "no kilnyard binary at $KILNYARD" >&2; exit 1; }
KILNYARD=$(cd "$(dirname "$KILNYARD")" && pwd)/$(basename "$KILNYARD")

work=$(mktemp -d /tmp/kilnyard-pages-bench-XXXXXX)
# nginx workers may run as an unprivileged user: the tree must be readable.
chmod 755 "$work"
pids=""
cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# seed DIR COUNT: DIR/data/db.json with COUNT builds of mixed branches and
# states; build 0 carries 1 MiB of output.
seed() {
  mkdir -p "$1/data"
  python3 - "$1/data/db.json" "$2" <<'EOF'
import json, sys
path, count = sys.argv[1], int(sys.argv[2])
branches = ["main", "feature/x", "feat#1", "a&b", "release-2.0"]
line = "cc -O2 -c src/module.c -o build/module.o <warning: & friends>\n"
builds = []
for i in range(count):
    branch = branches[i % len(branches)]
    sha = "%08x" % (0xc0de0000 + i) + "e" * 32
    t = "2025-03-%02dT%02d:%02d:%02d.%03dZ" % (1 + i // 3600 % 28, i // 60 % 24, i % 60, i * 7 % 60, i % 1000)
    running = i % 50 == 7
    out = "\n" + line * (1048576 // len(line)) if i == 0 else "\n" + line * 20
    builds.append({
        "ID": i,
        "Commit": {"Hash": sha, "Time": t, "Message": "commit %d: fix <thing> & more" % i,
                   "Author": "Ann Author", "Tags": None},
        "Branch": branch, "CreatedAt": t, "StatusCode": 2 if i % 9 == 4 else 0,
        "Stdout": "" if running else out,
        "BuildPath": "/srv/kilnyard/data/build-abc123/kilnyard",
        "ArtifactPath": "/srv/kilnyard/data/build-%s-%s" % (branch, sha),
        "Slug": "build-%s-%s" % (branch, sha), "CommitTime": None,
        "StartedAt": t, "StoppedAt": None if running else t,
        "Duration": None if running else 90500000000 + i,
    })
with open(path, "w") as f:
    json.dump(builds, f, indent=2)
EOF
}

# start_kilnyard DIR: serves DIR on a free port, left in $started_port (and
# the process in $started_pid). Not
# called in a subshell, so that the trap sees its process.
start_kilnyard() {
  started_port=$(free_port)
  printf '{"Addr": "127.0.0.1:%s", "DataDir": "data"}' "$started_port" >"$1/config.json"
  (cd "$1" && exec "$KILNYARD" start >stdout.log 2>stderr.log) &
  started_pid=$!
  pids="$pids $started_pid"
  wait_port "$started_port" /service-script
}

k1=$work/k1000
k10=$work/k10000
seed "$k1" 1000
seed "$k10" 10000
start_kilnyard "$k1"
port1=$started_port
start_kilnyard "$k10"
port10=$started_port
pid10=$started_pid

# The very same HTML, saved for nginx.
root=$work/www
mkdir -p "$root"
curl -sf "http://127.0.0.1:$port1/" >"$root/index1000.html"
curl -sf "http://127.0.0.1:$port10/" >"$root/index10000.html"
curl -sf "http://127.0.0.1:$port1/build/0" >"$root/build.html"
chmod -R a+rX "$root"

nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  default_type text/html;
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  sendfile on;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $root;
  }
}
EOF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" 2>"$work/nginx/stderr" &
pids="$pids $!"
wait_port "$nginx_port" /build.html

# Both servers must give 200 and the same length for each scenario (the
# clock on the index is the same width every second).
for entry in "$port1/|$nginx_port/index1000.html" "$port10/|$nginx_port/index10000.html" \
  "$port1/build/0|$nginx_port/build.html"; do
  k=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "http://127.0.0.1:${entry%%|*}")
  n=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "http://127.0.0.1:${entry#*|}")
  [ "$k" = "$n" ] && [ "${k%% *}" = 200 ] || { echo "mismatch for $entry: kilnyard $k, nginx $n" >&2; exit 1; }
done

# run URL -> "requests/s MB/s"
run() {
  out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" "$1")
  if echo "$out" | grep -q "Non-2xx"; then
    echo "unexpected status from $1:" >&2
    echo "$out" >&2
    exit 1
  fi
  rps=$(echo "$out" | awk '/^Requests\/sec:/ {print $2}')
  tps=$(echo "$out" | awk '/^Transfer\/sec:/ {print $2}')
  echo "$rps $(to_mb "$tps")"
}

size_of() { wc -c <"$root/$1" | tr -d ' '; }

printf '%-14s %9s %12s %12s %10s %10s %7s %7s\n' scenario bytes "nginx req/s" "kilnyard" \
  "nginx MB/s" "kilnyard" ratio target
for scenario in index1000 index10000 build1MiB; do
  case $scenario in
    index1000) k_url=http://127.0.0.1:$port1/ file=index1000.html target=0.5 ;;
    index10000) k_url=http://127.0.0.1:$port10/ file=index10000.html target=- ;;
    build1MiB) k_url=http://127.0.0.1:$port1/build/0 file=build.html target=- ;;
  esac
  n_url=http://127.0.0.1:$nginx_port/$file
  : >"$work/n.rps"; : >"$work/n.mbs"; : >"$work/k.rps"; : >"$work/k.mbs"
  r=0
  while [ $r -lt "$ROUNDS" ]; do
    # Alternate which server goes first, so neither always runs on a warmer machine.
    if [ $((r % 2)) -eq 0 ]; then order="n k"; else order="k n"; fi
    for who in $order; do
      if [ "$who" = n ]; then url=$n_url; else url=$k_url; fi
      set -- $(run "$url")
      echo "$1" >>"$work/$who.rps"
      echo "$2" >>"$work/$who.mbs"
    done
    r=$((r + 1))
  done
  n_rps=$(median <"$work/n.rps"); k_rps=$(median <"$work/k.rps")
  n_mbs=$(median <"$work/n.mbs"); k_mbs=$(median <"$work/k.mbs")
  ratio=$(awk -v k="$k_rps" -v n="$n_rps" 'BEGIN { printf "%.2f", k / n }')
  printf '%-14s %9s %12s %12s %10s %10s %7s %7s\n' "$scenario" "$(size_of "$file")" "$n_rps" \
    "$k_rps" "$n_mbs" "$k_mbs" "$ratio" "$target"
done
echo "(median of $ROUNDS alternated runs of ${DURATION}s each, $CONNECTIONS connections; ratio = kilnyard / nginx requests/s)"

# Render time: one request at a time on an idle machine; the server sends
# nothing before the page is rendered whole, so the time to the first byte
# is the handler's time (copy under the lock, sort, render) plus a loopback
# round trip, which nginx's figure shows.
ttfb() {
  i=0
  while [ $i -lt "$SAMPLES" ]; do
    curl -s -o /dev/null -w '%{time_starttransfer}\n' "$1"
    i=$((i + 1))
  done | awk '{ printf "%.2f\n", $1 * 1000 }' | median
}
# CPU time of the server process (user + system), in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
curl -s -o /dev/null "http://127.0.0.1:$port10/"
c0=$(cpu_ticks "$pid10")
k_ms=$(ttfb "http://127.0.0.1:$port10/")
c1=$(cpu_ticks "$pid10")
n_ms=$(ttfb "http://127.0.0.1:$nginx_port/index10000.html")
cpu_ms=$(awk -v t=$((c1 - c0)) -v hz="$(getconf CLK_TCK)" -v n="$SAMPLES" 'BEGIN { printf "%.1f", t * 1000 / hz / n }')
echo "index10000 time to first byte, median of $SAMPLES: kilnyard ${k_ms} ms (target < 50), nginx ${n_ms} ms"
echo "index10000 server CPU time per request, mean of the same $SAMPLES (unaffected by other load): ${cpu_ms} ms"

# Tail latency of the 10,000-build index under the same load as above.
p99() {
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency "$1" |
    awk '$1 == "99%" { v = $2; if (v ~ /ms$/) { sub(/ms$/, "", v) } else if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 } else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 } printf "%.1f", v }'
}
echo "index10000 p99 latency under load: kilnyard $(p99 "http://127.0.0.1:$port10/") ms (target < 100), nginx $(p99 "http://127.0.0.1:$nginx_port/index10000.html") ms"

# Start-up: from exec to the first GET / answered in full, with the 10,000
# builds of $k10 (the server above stopped first, so that the port and the
# page cache are the only things shared); then the peak resident memory after
# that request, against the size of db.json.
kill "$pid10" 2>/dev/null || true
wait "$pid10" 2>/dev/null || true
db_bytes=$(wc -c <"$k10/data/db.json" | tr -d ' ')
STARTS=${STARTS:-7}
python3 - "$KILNYARD" "$k10" "$STARTS" "$db_bytes" <<'PY'
import os, socket, statistics, subprocess, sys, time
binary, root, starts, db_bytes = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p
times, peaks = [], []
for _ in range(starts):
    port = free_port()
    with open(os.path.join(root, "config.json"), "w") as f:
        f.write('{"Addr": "127.0.0.1:%d", "DataDir": "data"}' % port)
    t0 = time.perf_counter()
    proc = subprocess.Popen([binary, "start"], cwd=root, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        while True:
            try:
                c = socket.create_connection(("127.0.0.1", port), timeout=5)
                break
            except OSError:
                if time.perf_counter() - t0 > 30: sys.exit("no listener")
                time.sleep(0.0005)
        c.sendall(b"GET / HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n")
        while c.recv(1 << 20):
            pass
        times.append((time.perf_counter() - t0) * 1000)
        c.close()
        with open("/proc/%d/status" % proc.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"): peaks.append(int(line.split()[1]) / 1024)
    finally:
        proc.kill(); proc.wait()
mib = db_bytes / 1048576
print("start-up to first GET / answered, 10,000 builds, median of %d: %.0f ms (target < 150)" % (starts, statistics.median(times)))
print("peak memory after one GET /: %.1f MiB; db.json %.1f MiB; limit 1.5x + 20 = %.1f MiB" % (statistics.median(peaks), mib, 1.5 * mib + 20))
PY
echo "load average when done: $(cut -d' ' -f1-3 /proc/loadavg)"
