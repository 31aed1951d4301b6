#!/usr/bin/env bash
#SBATCH --job-name=kelvane-part
# One part of a video, as a task of a Slurm job array: the task's index picks
# line INDEX+1 of PLAN (as plan-parts.sh prints it), and the part is drawn
# losslessly to FOLDER/part-K.mkv. Prints "STATUS<TAB>part K" when done, the
# tool's exit status, which is also the task's.
#
#   sbatch --array=0-$((PARTS - 1)) draw-part.sbatch PLAN IN FOLDER [kelvane-sketch options...]
#
# The paths must be the same on every node (a shared file system).
# Environment, passed on by sbatch: KELVANE_SKETCH, the tool (default:
# kelvane-sketch on PATH); KELVANE_LUA, its interpreter. OMP_NUM_THREADS
# becomes the task's --cpus-per-task when that is given.
set -euo pipefail

# $0 is Slurm's copy of this script, so the name is spelled out.
me=draw-part.sbatch
fail() { echo "$me: $*" >&2; exit 1; }
(( $# >= 3 )) || { echo "usage: sbatch --array=0-N $me PLAN IN FOLDER [kelvane-sketch options...]" >&2; exit 2; }
plan=$1 in=$2 folder=$3
shift 3
[[ ${SLURM_ARRAY_TASK_ID:-} =~ ^[0-9]+$ ]] || fail "not a task of a job array (sbatch --array)"
line=$(sed -n "$((SLURM_ARRAY_TASK_ID + 1))p" "$plan")
[[ -n $line ]] || fail "$plan has no part $SLURM_ARRAY_TASK_ID"
IFS=$'\t' read -r k start frames _ <<<"$line"

sketch=("${KELVANE_SKETCH:-kelvane-sketch}")
[[ -n ${KELVANE_LUA:-} ]] && sketch=("$KELVANE_LUA" "${sketch[@]}")
[[ -n ${SLURM_CPUS_PER_TASK:-} ]] && export OMP_NUM_THREADS=$SLURM_CPUS_PER_TASK
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-PASSIVE}

# Cancelled or out of time, Slurm may signal this shell alone, and whatever
# it leaves behind is outside the job's process tree and escapes the final
# SIGKILL. So the tool runs in a process group of its own (set -m), and a
# signal is passed on to the whole group, the tool's own children included.
set -m
child=
stop() {
  [[ -n $child ]] && kill "-$1" -- "-$child" 2>/dev/null && wait "$child"
  exit "$2"
}
trap 'stop TERM 143' TERM
trap 'stop INT 130' INT

# The tool's own output goes with its messages, so that standard output is
# the status line alone.
"${sketch[@]}" "$in" "$folder/part-$k.mkv" "$@" --lossless --quiet --start "$start" --frames "$frames" \
  </dev/null >&2 &
child=$!
status=0
wait "$child" || status=$?
printf '%s\tpart %s\n' "$status" "$k"
exit "$status"
