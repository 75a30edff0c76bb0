# Helpers shared by the loopback benchmarks; sourced, not run.

# A port on 127.0.0.1 that is free right now.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# wait_port PORT PATH: until GET PATH on the port answers, at most 30 s.
wait_port() {
  n=0
  until curl -s -o /dev/null "http://127.0.0.1:$1$2"; do
    n=$((n + 1))
    [ $n -gt 300 ] && { echo "server on port $1 did not come up" >&2; exit 1; }
    sleep 0.1
  done
}

# wrk's "Transfer/sec" in MB/s (wrk counts in powers of 1024).
to_mb() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u);
    if (u == "B") n /= 1048576; else if (u == "KB") n /= 1024;
    else if (u == "GB") n *= 1024; else if (u == "TB") n *= 1048576;
    printf "%.1f", n }'
}

# Median of the numbers on standard input, one a line.
median() {
  sort -n | awk '{ a[NR] = $1 } END { if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}

# percentile P: the P-th percentile (nearest rank) of the numbers on standard
# input, one a line.
percentile() {
  sort -n | awk -v p="$1" '{ a[NR] = $1 } END { r = int((p * NR + 99) / 100); if (r < 1) r = 1; print a[r] }'
}
