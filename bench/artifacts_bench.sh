#!/bin/sh
# The artifact service against nginx serving the same directory, on loopback,
# runs alternated: a 4 KiB file, a 256 MiB file, a 4 KiB range of the large
# file and a 200-entry directory listing. Run by hand, never from ctest:
#
#   scripts/install-deps --bench
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel -j2
#   bench/artifacts_bench.sh build-rel/kilnyard [path/to/an/older/kilnyard]
#
# With a second binary (an earlier build, say) it runs beside the other two
# on the same tree, the three taking turns, and the ratios against it are
# printed too.
#
# Knobs: DURATION (seconds per run, default 6), ROUNDS (default 5),
# CONNECTIONS (default 32; 4 for the large file), THREADS (wrk, default 2),
# SCENARIOS (default "small large range listing").
# Besides throughput it reports each server's CPU time per request (user +
# system, from /proc), which varies less when other work shares the machine.
set -eu
. "$(dirname "$0")/lib.sh"

KILNYARD=${1:-build/kilnyard}
OLD=${2:-}
DURATION=${DURATION:-6}
ROUNDS=${ROUNDS:-5}
CONNECTIONS=${CONNECTIONS:-32}
THREADS=${THREADS:-2}
SCENARIOS=${SCENARIOS:-small large range listing}

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null 2>&1 || { echo "missing $tool: scripts/install-deps --bench" >&2; exit 1; }
done
[ -x "$KILNYARD" ] || { echo "no kilnyard binary at $KILNYARD" >&2; exit 1; }
KILNYARD=$(cd "$(dirname "$KILNYARD")" && pwd)/$(basename "$KILNYARD")
if [ -n "$OLD" ]; then
  [ -x "$OLD" ] || { echo "no kilnyard binary at $OLD" >&2; exit 1; }
  OLD=$(cd "$(dirname "$OLD")" && pwd)/$(basename "$OLD")
fi

work=$(mktemp -d /tmp/kilnyard-bench-XXXXXX)
# nginx workers may run as an unprivileged user: the tree must be readable.
chmod 755 "$work"
nginx_pid=""
kilnyard_pid=""
old_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  [ -n "$kilnyard_pid" ] && kill "$kilnyard_pid" 2>/dev/null || true
  [ -n "$old_pid" ] && kill "$old_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# Fixture: the same data directory for both servers.
data=$work/data
mkdir -p "$data/listing"
head -c 4096 /dev/urandom >"$data/small.bin"
head -c $((256 * 1024 * 1024)) /dev/urandom >"$data/large.bin"
i=0
while [ $i -lt 200 ]; do
  echo "$i" >"$data/listing/artifact-$(printf %03d $i).tar.gz"
  i=$((i + 1))
done
chmod -R a+rX "$data"
# Both servers read the large file from the page cache.
cat "$data/large.bin" >/dev/null

# nginx: as many workers as cores, sendfile, autoindex, an access log like
# kilnyard's one line per request.
nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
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
    location /artifacts/ {
      alias $data/;
      autoindex on;
    }
  }
}
EOF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" 2>"$work/nginx/stderr" &
nginx_pid=$!

# start_kilnyard BINARY NAME: a server on its own port and directory beside
# the shared data; sets port and pid.
start_kilnyard() {
  port=$(free_port)
  mkdir -p "$work/$2"
  printf '{"Addr": "127.0.0.1:%s", "DataDir": "%s"}' "$port" "$data" >"$work/$2/config.json"
  (cd "$work/$2" && exec "$1" start >stdout.log 2>stderr.log) &
  pid=$!
}
start_kilnyard "$KILNYARD" kilnyard
kilnyard_port=$port kilnyard_pid=$pid
servers="n k"
ports="$nginx_port $kilnyard_port"
if [ -n "$OLD" ]; then
  start_kilnyard "$OLD" old
  old_port=$port old_pid=$pid
  servers="n k o"
  ports="$ports $old_port"
fi

for port in $ports; do wait_port "$port" /artifacts/small.bin; done
nginx_pids="$nginx_pid $(pgrep -P "$nginx_pid" | tr '\n' ' ')"
clock_ticks=$(getconf CLK_TCK)

# CPU clock ticks (user + system) used so far by the processes PIDS...
cpu_ticks() {
  total=0
  for p in "$@"; do
    t=$(awk '{ print $14 + $15 }' "/proc/$p/stat")
    total=$((total + t))
  done
  echo $total
}

range_header="Range: bytes=104857600-104861695"

# Every server must give the same status and length for each scenario.
for port in $ports; do
  for entry in "small.bin|200|4096" "large.bin|200|268435456" "listing/|200|" ; do
    path=${entry%%|*}
    rest=${entry#*|}
    want_status=${rest%%|*}
    want_size=${rest#*|}
    got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "http://127.0.0.1:$port/artifacts/$path")
    [ "${got%% *}" = "$want_status" ] || { echo "port $port $path: $got" >&2; exit 1; }
    [ -z "$want_size" ] || [ "${got#* }" = "$want_size" ] || { echo "port $port $path: $got" >&2; exit 1; }
  done
  got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' -H "$range_header" \
    "http://127.0.0.1:$port/artifacts/large.bin")
  [ "$got" = "206 4096" ] || { echo "port $port range: $got" >&2; exit 1; }
done

# run PORT PATH CONNECTIONS HEADER PIDS... -> "requests/s MB/s CPU-µs/request"
run() {
  port=$1 path=$2 conns=$3 header=$4
  shift 4
  ticks_before=$(cpu_ticks "$@")
  if [ -n "$header" ]; then
    out=$(wrk -t"$THREADS" -c"$conns" -d"${DURATION}s" -H "$header" "http://127.0.0.1:$port/artifacts/$path")
  else
    out=$(wrk -t"$THREADS" -c"$conns" -d"${DURATION}s" "http://127.0.0.1:$port/artifacts/$path")
  fi
  ticks=$(($(cpu_ticks "$@") - ticks_before))
  if echo "$out" | grep -q "Non-2xx"; then
    echo "unexpected status from port $port for $path:" >&2
    echo "$out" >&2
    exit 1
  fi
  rps=$(echo "$out" | awk '/^Requests\/sec:/ {print $2}')
  tps=$(echo "$out" | awk '/^Transfer\/sec:/ {print $2}')
  count=$(echo "$out" | awk '/ requests in / {print $1}')
  cpu=$(awk -v t="$ticks" -v hz="$clock_ticks" -v n="$count" 'BEGIN { printf "%.1f", t * 1e6 / hz / (n > 0 ? n : 1) }')
  echo "$rps $(to_mb "$tps") $cpu"
}

printf '%-8s %12s %12s %10s %10s %11s %11s %6s %6s' scenario "nginx req/s" "kilnyard" \
  "nginx MB/s" "kilnyard" "nginx µs/req" "kilnyard" ratio target
[ -n "$OLD" ] && printf ' %12s %10s %11s %8s %8s' "old req/s" "old MB/s" "old µs/req" "old/ngx" "new/old"
echo
for scenario in $SCENARIOS; do
  case $scenario in
    small) path=small.bin conns=$CONNECTIONS header="" metric=rps target=0.6 ;;
    large) path=large.bin conns=4 header="" metric=mbs target=0.9 ;;
    range) path=large.bin conns=$CONNECTIONS header=$range_header metric=rps target=0.6 ;;
    listing) path=listing/ conns=$CONNECTIONS header="" metric=rps target=0.5 ;;
  esac
  for who in $servers; do
    for f in rps mbs cpu; do : >"$work/$who.$f"; done
  done
  r=0
  while [ $r -lt "$ROUNDS" ]; do
    # Each round starts with the next server, so that none always runs on a
    # warmer machine.
    order=$(echo $servers | awk -v r="$r" '{ for (i = 0; i < NF; i++) printf "%s ", $((i + r) % NF + 1) }')
    for who in $order; do
      case $who in
        n) result=$(run "$nginx_port" "$path" "$conns" "$header" $nginx_pids) ;;
        k) result=$(run "$kilnyard_port" "$path" "$conns" "$header" "$kilnyard_pid") ;;
        o) result=$(run "$old_port" "$path" "$conns" "$header" "$old_pid") ;;
      esac
      set -- $result
      echo "$1" >>"$work/$who.rps"
      echo "$2" >>"$work/$who.mbs"
      echo "$3" >>"$work/$who.cpu"
    done
    r=$((r + 1))
  done
  n_rps=$(median <"$work/n.rps"); k_rps=$(median <"$work/k.rps")
  n_mbs=$(median <"$work/n.mbs"); k_mbs=$(median <"$work/k.mbs")
  n_cpu=$(median <"$work/n.cpu"); k_cpu=$(median <"$work/k.cpu")
  # Each round pairs two neighbouring runs: the median of the per-round
  # ratios is steadier than a ratio of medians when the machine is shared.
  ratio=$(paste "$work/n.$metric" "$work/k.$metric" | awk '{ print $2 / $1 }' | median)
  ratio=$(awk -v r="$ratio" 'BEGIN { printf "%.2f", r }')
  printf '%-8s %12s %12s %10s %10s %11s %11s %6s %6s' "$scenario" "$n_rps" "$k_rps" \
    "$n_mbs" "$k_mbs" "$n_cpu" "$k_cpu" "$ratio" "$target"
  if [ -n "$OLD" ]; then
    o_rps=$(median <"$work/o.rps") o_mbs=$(median <"$work/o.mbs") o_cpu=$(median <"$work/o.cpu")
    old_ratio=$(paste "$work/n.$metric" "$work/o.$metric" | awk '{ print $2 / $1 }' | median)
    new_old=$(paste "$work/o.$metric" "$work/k.$metric" | awk '{ print $2 / $1 }' | median)
    printf ' %12s %10s %11s %8.2f %8.2f' "$o_rps" "$o_mbs" "$o_cpu" "$old_ratio" "$new_old"
  fi
  echo
done
echo "(medians of $ROUNDS rounds of ${DURATION}s runs, the servers taking turns; ratio = median"
echo " over rounds of kilnyard / nginx, in MB/s for the large file, requests/s otherwise;"
echo " load average now: $(cut -d' ' -f1-3 /proc/loadavg))"
