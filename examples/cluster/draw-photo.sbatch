#!/usr/bin/env bash
#SBATCH --job-name=kelvane-photos
# Pictures as the tasks of a Slurm job array: task K draws pictures K*PER to
# K*PER+PER-1 of LIST into OUT_FOLDER/NAME.png (NAME: the picture's name
# without its extension) and prints "STATUS<TAB>FILE" for each, STATUS being
# the tool's exit status. The task's own status is that of its first failed
# picture, 0 when all were drawn.
#
#   sbatch --array=0-$(((N + PER - 1) / PER - 1)) draw-photo.sbatch LIST PER OUT_FOLDER [kelvane-sketch options...]
#
# LIST holds the N pictures' paths, each ended by a NUL byte, so that any name
# fits. The paths must be the same on every node (a shared file system).
# Environment, passed on by sbatch: KELVANE_SKETCH, the tool (default:
# kelvane-sketch on PATH); KELVANE_LUA, its interpreter. OMP_NUM_THREADS
# becomes the task's --cpus-per-task when that is given.
set -euo pipefail

# $0 is Slurm's copy of this script, so the name is spelled out.
me=draw-photo.sbatch
fail() { echo "$me: $*" >&2; exit 1; }
(( $# >= 3 )) || { echo "usage: sbatch --array=0-N $me LIST PER OUT_FOLDER [kelvane-sketch options...]" >&2; exit 2; }
list=$1 per=$2 out_dir=$3
shift 3
[[ ${SLURM_ARRAY_TASK_ID:-} =~ ^[0-9]+$ ]] || fail "not a task of a job array (sbatch --array)"
[[ $per =~ ^[1-9][0-9]*$ ]] || fail "$per: not a number of pictures per task"
mapfile -d '' files <"$list"
first=$((SLURM_ARRAY_TASK_ID * per))
(( first < ${#files[@]} )) || fail "$list has no picture $first"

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

status=0
for (( i = first; i < first + per && i < ${#files[@]}; i++ )); do
  file=${files[i]}
  name=${file##*/}
  [[ $name == ?*.* ]] && name=${name%.*}
  # The tool's own output goes with its messages, so that standard output
  # is the status lines alone.
  "${sketch[@]}" "$file" "$out_dir/$name.png" "$@" --quiet </dev/null >&2 &
  child=$!
  code=0
  wait "$child" || code=$?
  printf '%s\t%s\n' "$code" "$file"
  (( status )) || status=$code
done
exit "$status"
