#!/usr/bin/env bash
# Slurm runner overhead: wall time from sending GET /build to the record's
# StoppedAt with Runner "slurm" on a one-node cluster on loopback, next to
# the same build with Runner "local", on a tiny fixture repository behind a
# file:// URL. Builds alternate between the two servers so that background
# load hits both alike; the overhead is the paired difference. Needs root
# (munged, slurmctld and slurmd run for the benchmark). Run by hand:
#   bench/slurm_bench.sh [path/to/kilnyard] [builds]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
bin=$(realpath "${1:-build/kilnyard}")
runs=${2:-20}
[[ $(id -u) -eq 0 ]] || { echo "slurm_bench: needs root to run the Slurm daemons" >&2; exit 1; }
for p in munged slurmctld slurmd srun sinfo; do
  command -v "$p" >/dev/null || { echo "slurm_bench: $p not on PATH (scripts/install-deps --test)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/kilnyard-bench-XXXXXX)
# munged refuses a socket in a directory that other users cannot reach.
chmod 755 "$work"
pids=()
cleanup() {
  if [[ -f $work/slurm.conf ]]; then
    SLURM_CONF=$work/slurm.conf scancel --user=root 2>/dev/null || true
  fi
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# The cluster: munged with its own key and socket, then slurmctld and slurmd
# with their own ports, state and spool.
mkdir -p "$work/munge" "$work/state" "$work/spool"
head -c 1024 /dev/urandom >"$work/munge/munge.key"
chmod 400 "$work/munge/munge.key"
munged --foreground --socket="$work/munge/socket" --key-file="$work/munge/munge.key" \
  --log-file="$work/munge/log" --pid-file="$work/munge/pid" --seed-file="$work/munge/seed" \
  >"$work/munged.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -S $work/munge/socket ]] && break; sleep 0.05; done
host=$(hostname -s)
cat >"$work/slurm.conf" <<EOF
ClusterName=kilnyardbench
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$(free_port)
SlurmdPort=$(free_port)
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$work/munge/socket
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
MpiDefault=none
JobCompType=jobcomp/none
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
SwitchType=switch/none
NodeName=$host NodeAddr=127.0.0.1 CPUs=$(nproc) State=UNKNOWN
PartitionName=bench Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF=$work/slurm.conf
slurmctld -D -f "$SLURM_CONF" >"$work/slurmctld.out" 2>&1 &
pids+=($!)
slurmd -D -f "$SLURM_CONF" -N "$host" >"$work/slurmd.out" 2>&1 &
pids+=($!)
for _ in $(seq 150); do
  [[ $(sinfo --noheader --format=%T 2>/dev/null) == idle ]] && break
  sleep 0.2
done
[[ $(sinfo --noheader --format=%T 2>/dev/null) == idle ]] ||
  { echo "the Slurm node did not come up" >&2; tail "$work"/slurm*.log >&2; exit 1; }

# The fixture: two commits, a Makefile whose target leaves one small file.
fixture_repo "$work" "$(printf 'kilnyard-artifacts:\n\t@echo building\n\tmkdir -p kilnyard-artifacts\n\tcp README kilnyard-artifacts/bench-linux-amd64')" two

# start_server NAME RUNNER: a server in $work/NAME; sets port_NAME.
start_server() {
  mkdir -p "$work/$1"
  cat >"$work/$1/config.json" <<EOF
{"Addr": "127.0.0.1:0", "RepoLocator": "$url", "RepoName": "bench", "DataDir": "data",
 "Cleanup": true, "Token": "bench", "TestCommands": [], "Runner": "$2"}
EOF
  start_kilnyard "$work/$1"
  pids+=("$server_pid")
  printf -v "port_$1" '%s' "$port"
}
start_server local local
start_server slurm slurm

# build NAME ID: trigger a build on server NAME, wait for record ID to end;
# prints the nanoseconds from the request to its StoppedAt.
build() {
  local dir=$work/$1 port_var=port_$1
  exec 3<>"/dev/tcp/127.0.0.1/${!port_var}"
  local t0=${EPOCHREALTIME/./}
  printf 'GET /build?branch=main HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >&3
  local code
  read -r _ code _ <&3
  exec 3<&-
  [[ $code == 202 ]] || { echo "$1: trigger answered $code" >&2; exit 1; }
  local deadline=$((SECONDS + 120)) stopped status
  until stopped=$(grep -o '"StoppedAt": "[^"]*"' "$dir/data/db.json" 2>/dev/null |
    sed -n "$(($2 + 1))s/.*: \"\(.*\)\"/\1/p") && [[ -n $stopped ]]; do
    ((SECONDS < deadline)) || { echo "$1: build $2 did not end" >&2; exit 1; }
    sleep 0.005
  done
  status=$(grep -o '"StatusCode": -\?[0-9]*' "$dir/data/db.json" | sed -n "$(($2 + 1))s/.*: //p")
  [[ $status == 0 ]] || { echo "$1: build $2 ended with $status" >&2; exit 1; }
  echo $(($(date -d "$stopped" +%s%N) - t0 * 1000))
}

local_ns=()
slurm_ns=()
for i in $(seq 0 $((runs - 1))); do
  local_ns+=("$(build local "$i")")
  slurm_ns+=("$(build slurm "$i")")
done

diffs=$(for i in "${!local_ns[@]}"; do echo $((slurm_ns[i] - local_ns[i])); done)
awk -v n="$runs" -v l="$(printf '%s\n' "${local_ns[@]}" | median)" \
  -v s="$(printf '%s\n' "${slurm_ns[@]}" | median)" \
  -v d="$(printf '%s\n' "$diffs" | median)" -v p="$(printf '%s\n' "$diffs" | percentile 95)" 'BEGIN {
  printf "builds: %d on each runner\n", n
  printf "local runner, GET /build -> StoppedAt: median %.1f ms\n", l / 1e6
  printf "slurm runner, GET /build -> StoppedAt: median %.1f ms\n", s / 1e6
  printf "overhead per build (paired difference): median %.1f ms, p95 %.1f ms\n", d / 1e6, p / 1e6
}'
