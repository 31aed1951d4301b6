#!/usr/bin/env bash
# Runs a command against a one-host Slurm cluster of its own: munged,
# slurmctld and slurmd on loopback, as the current user, with their
# configuration, key, state, logs and sockets in a temporary folder. The
# daemons are stopped by their PIDs when the command ends, fails or is
# interrupted, and the folder is removed.
#
#   with_cluster.sh SECONDS COMMAND...
#
# SECONDS bounds the command, which finds the cluster through SLURM_CONF.
# Exits with the command's status, 77 when the Slurm or munge programs are
# missing (CTest's skip code), 1 when the cluster does not come up.
set -euo pipefail

me=${0##*/}
(( $# >= 2 )) || { echo "usage: $me SECONDS COMMAND..." >&2; exit 2; }
limit=$1
shift

missing=()
for program in munged slurmctld slurmd sbatch scontrol sinfo squeue timeout setpriv; do
  command -v "$program" >/dev/null || [[ -x /usr/sbin/$program ]] || missing+=("$program")
done
if (( ${#missing[@]} )); then
  echo "$me: skipped: ${missing[*]} not installed (Debian: slurmctld slurmd slurm-client munge)" >&2
  exit 77
fi
PATH=$PATH:/usr/sbin

# Settings of an outer Slurm job would steer this cluster's clients.
while read -r name; do unset "$name"; done < <(compgen -e | grep -E '^(SLURM|SBATCH|SALLOC|SRUN)_' || true)

# A short path: the sockets' names must fit in 108 bytes. munged refuses
# folders that others can write to; mktemp makes it 0700.
work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-slurm.XXXXXX")

user=$(id -un)
pids=()
names=()
# The step daemons that run this cluster's jobs: slurmd starts them detached,
# with this cluster's SLURM_CONF in their environment.
steps() {
  local pid
  for pid in $(pgrep -x slurmstepd); do
    grep -qzx "SLURM_CONF=$work/slurm.conf" "/proc/$pid/environ" 2>/dev/null && echo "$pid"
  done
}
stop() {
  local status=$? i pid
  trap - EXIT INT TERM
  set +e
  # Jobs a failed command left behind are cancelled while the cluster still
  # runs, so that their programs end with them.
  if [[ -n ${SLURM_CONF:-} ]] && timeout 5 squeue -h 2>/dev/null | grep -q .; then
    echo "$me: cancelling the jobs still queued or running" >&2
    timeout 5 scancel --user="$user"
    local deadline=$((SECONDS + 10))
    while (( SECONDS < deadline )) && timeout 5 squeue -h 2>/dev/null | grep -q .; do
      sleep 0.2
    done
  fi
  for (( i = ${#pids[@]} - 1; i >= 0; i-- )); do
    kill -TERM "${pids[i]}" 2>/dev/null
  done
  # Bounded: whatever has not gone after ten seconds is killed.
  for (( i = ${#pids[@]} - 1; i >= 0; i-- )); do
    for _ in $(seq 100); do
      kill -0 "${pids[i]}" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "${pids[i]}" 2>/dev/null; then
      echo "$me: ${names[i]} (${pids[i]}) did not stop; killing it" >&2
      kill -KILL "${pids[i]}" 2>/dev/null
    fi
    wait "${pids[i]}" 2>/dev/null
  done
  for _ in $(seq 50); do
    [[ -z $(steps) ]] && break
    sleep 0.1
  done
  for pid in $(steps); do
    echo "$me: slurmstepd ($pid) did not end; killing it" >&2
    kill -KILL "$pid" 2>/dev/null
  done
  rm -rf -- "$work"
  exit "$status"
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The daemons' logs; their standard output and error too when they did not
# come up, as they may have failed before opening a log.
logs() {
  local log
  for log in "$work"/*.log "$@"; do
    [[ -s $log ]] || continue
    echo "--- ${log##*/}" >&2
    tail -n 20 "$log" >&2
  done
}
fail() {
  echo "$me: $*" >&2
  logs "$work"/*.out
  exit 1
}

# Starts a daemon in the foreground of its own, so that its PID is ours to
# stop; should this script be killed outright, the daemon gets SIGTERM.
start() {
  local name=$1
  shift
  setpriv --pdeathsig TERM "$@" >>"$work/$name.out" 2>&1 &
  pids+=($!)
  names+=("$name")
}

# Two free TCP ports on loopback, from a range unlikely to be in use.
free_port() {
  local port used
  used=$(ss -Htan 2>/dev/null | awk '{ n = split($4, a, ":"); print a[n] }')
  for (( port = 20000 + RANDOM % 20000; ; port++ )); do
    grep -qx "$port" <<<"$used" || [[ " ${taken:-} " == *" $port "* ]] || { echo "$port"; return; }
  done
}
taken=
ctld_port=$(free_port)
taken=$ctld_port
slurmd_port=$(free_port)

host=$(hostname -s)
cpus=$(nproc)
(( cpus >= 4 )) || cpus=4

# The key only has to be shared by this cluster's daemons and clients.
umask 077
head -c 1024 /dev/urandom >"$work/munge.key"
socket=$work/munge.socket
start munged munged --foreground --force --key-file="$work/munge.key" --socket="$socket" \
  --pid-file="$work/munged.pid" --log-file="$work/munged.log" --seed-file="$work/munged.seed" \
  --num-threads=2
umask 022

mkdir -p "$work/state" "$work/spool"
cat >"$work/slurm.conf" <<EOF
ClusterName=kelvane
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=$user
SlurmdUser=$user
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool/%n
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
SlurmctldDebug=info
SlurmdDebug=info
# No systemd or cgroups here: processes are tracked by their parent PIDs.
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SwitchType=switch/none
MpiDefault=none
LaunchParameters=use_interactive_step
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
# Finished jobs stay listed long enough to be asked about.
MinJobAge=600
SlurmctldTimeout=30
SlurmdTimeout=30
NodeName=$host NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=local Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF=$work/slurm.conf

# Waits at most SECONDS for a command to succeed, failing early when a
# daemon has exited.
wait_for() {
  local what=$1 deadline=$((SECONDS + $2))
  shift 2
  while (( SECONDS < deadline )); do
    "$@" >/dev/null 2>&1 && return 0
    local i
    for (( i = 0; i < ${#pids[@]}; i++ )); do
      kill -0 "${pids[i]}" 2>/dev/null || fail "${names[i]} exited while waiting for $what"
    done
    sleep 0.2
  done
  fail "timed out waiting for $what"
}

wait_for "the munge socket" 10 test -S "$socket"
start slurmctld slurmctld -D -i -f "$work/slurm.conf"
wait_for "slurmctld" 20 timeout 5 scontrol ping
start slurmd slurmd -D -f "$work/slurm.conf" -N "$host"
idle() { [[ $(timeout 5 sinfo -h -N -o %t) == idle ]]; }
wait_for "the node to be idle" 30 idle

echo "$me: cluster up: slurmctld on 127.0.0.1:$ctld_port, slurmd on :$slurmd_port, $cpus CPUs" >&2
status=0
timeout -k 10 "$limit" "$@" || status=$?
(( status != 124 )) || echo "$me: the command took longer than $limit s" >&2
(( status == 0 )) || logs
exit "$status"
