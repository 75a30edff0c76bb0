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

# seed DIR COUNT: DIR/data/db.json with COUNT builds of mixed branches and
# states; build 0 carries 1 MiB of output.
seed() {
  mkdir -p "$1/data"
  python3 - "$1/data/db.json" "$2" <<'EOF'
import json, sys
path, count = sys.argv[1], int(sys.argv[2])
branches = ["main", "feature/x", "feat#1", "a&b", "release-2.0"]
line = "cc -O2 -c src/module.c -o build/module.o <warning: & friends>\n"
# Written a record at a time: a million records do not fit in memory as
# Python objects.
with open(path, "w") as f:
    f.write("[")
    for i in range(count):
        branch = branches[i % len(branches)]
        sha = "%08x" % (0xc0de0000 + i) + "e" * 32
        t = "2025-03-%02dT%02d:%02d:%02d.%03dZ" % (1 + i // 3600 % 28, i // 60 % 24, i % 60, i * 7 % 60, i % 1000)
        running = i % 50 == 7
        out = "\n" + line * (1048576 // len(line)) if i == 0 else "\n" + line * 20
        record = {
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
        }
        f.write(("," if i else "") + "\n  " + json.dumps(record, indent=2).replace("\n", "\n  "))
    f.write("\n]" if count else "]")
EOF
}

# fixture_repo WORK MAKEFILE [two]: a bare repository WORK/repo.git whose
# main branch holds MAKEFILE and a README, committed in WORK/src under a
# fixed author (a second commit that changes the README with "two"); sets
# url to its file:// locator.
fixture_repo() {
  export GIT_AUTHOR_NAME="Bench Author" GIT_AUTHOR_EMAIL=bench@example.com
  export GIT_COMMITTER_NAME="Bench Author" GIT_COMMITTER_EMAIL=bench@example.com
  export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
  git init -q --bare -b main "$1/repo.git"
  git init -q -b main "$1/src"
  printf '%s\n' "$2" >"$1/src/Makefile"
  echo one >"$1/src/README"
  git -C "$1/src" add -A && git -C "$1/src" commit -q -m one
  if [ "${3:-}" = two ]; then
    echo two >"$1/src/README"
    git -C "$1/src" commit -q -am two
  fi
  git -C "$1/src" push -q "$1/repo.git" main
  url="file://$1/repo.git"
}

# start_kilnyard DIR: "$bin" start in DIR with DIR/config.json, its output in
# DIR/stdout and DIR/stderr, in the background; sets server_pid, and port
# from its "listening on" line.
start_kilnyard() {
  (cd "$1" && exec "$bin" start --config config.json >stdout 2>stderr) &
  server_pid=$!
  port=
  for _ in $(seq 200); do
    port=$(sed -n 's/.*listening on .*:\([0-9]*\)$/\1/p' "$1/stderr" | head -n 1)
    [ -n "$port" ] && return 0
    sleep 0.05
  done
  echo "the server in $1 did not start" >&2
  cat "$1/stderr" >&2
  exit 1
}
