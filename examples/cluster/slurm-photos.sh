#!/usr/bin/env bash
# Draws many pictures as one Slurm job array (draw-photo.sbatch) and reports
# the tool's exit status for each: one line "STATUS<TAB>FILE" per input, in
# the order given, "-" for a picture whose task never reported (cancelled, or
# its node failed) or whose name holds a line break, which the tasks' status
# lines cannot carry. Exits 0 when every picture was drawn, 1 otherwise. Waits
# for the job (sbatch --wait); interrupted, it cancels it.
#
#   slurm-photos.sh OUT_FOLDER FILE... [-- kelvane-sketch options...]
#
# Each FILE is drawn to OUT_FOLDER/NAME.png (NAME: the file's name without its
# extension, so inputs of the same name overwrite each other); OUT_FOLDER is
# made if need be. The inputs, OUT_FOLDER and the tool must be at the same
# paths on every node (a shared file system); the job's own files go to a
# hidden folder in OUT_FOLDER, removed at the end.
#
# Environment:
#   KELVANE_SKETCH    the tool: by default kelvane-sketch on PATH, else the one
#                     in this source tree
#   KELVANE_LUA       the interpreter for the tool (default: its #! line)
#   KELVANE_PER_TASK  pictures per array task (default: 1, or as many as it
#                     takes to stay within the cluster's MaxArraySize)
#   KELVANE_SBATCH    more sbatch options, split at spaces, for example
#                     "--partition=big --cpus-per-task=4 --time=30"
set -euo pipefail

me=${0##*/}
fail() { echo "$me: $*" >&2; exit 1; }
(( $# >= 2 )) || { echo "usage: $me OUT_FOLDER FILE... [-- kelvane-sketch options...]" >&2; exit 2; }
out_dir=$1
shift
files=()
while (( $# )) && [[ $1 != -- ]]; do files+=("$1"); shift; done
(( $# )) && shift
(( ${#files[@]} )) || { echo "$me: no input files" >&2; exit 2; }
here=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)

tool=${KELVANE_SKETCH:-}
if [[ -z $tool ]]; then
  tool=kelvane-sketch
  command -v "$tool" >/dev/null || tool=$here/../../tools/kelvane-sketch
fi
[[ $tool == */* && $tool != /* ]] && tool=$PWD/$tool
export KELVANE_SKETCH=$tool
read -ra extra <<<"${KELVANE_SBATCH:-}"

# Absolute names: tasks may start in another folder.
[[ $out_dir == /* ]] || out_dir=$PWD/$out_dir
# Slurm writes no job output to a path with a backslash.
[[ $out_dir != *\\* ]] || fail "$out_dir: Slurm cannot write job files under a name with a backslash"
mkdir -p -- "$out_dir" || fail "$out_dir: cannot make the folder"
paths=()
for file in "${files[@]}"; do
  [[ $file == /* ]] && paths+=("$file") || paths+=("$PWD/$file")
done

per=${KELVANE_PER_TASK:-}
if [[ -z $per ]]; then
  max=$(scontrol show config 2>/dev/null | awk '$1 == "MaxArraySize" { print $3 }')
  [[ $max =~ ^[1-9][0-9]*$ ]] || max=1001
  per=$(( (${#paths[@]} + max - 1) / max ))
fi
[[ $per =~ ^[1-9][0-9]*$ ]] || fail "KELVANE_PER_TASK=$per: not a positive number"
tasks=$(( (${#paths[@]} + per - 1) / per ))

tmp=$(mktemp -d "$out_dir/.kelvane-photos.XXXXXX")
waiter=
finish() {
  local status=$? job=
  # A job still queued or running when this script is stopped is cancelled;
  # sbatch writes its id as soon as it has taken it.
  [[ -s $tmp/job ]] && job=$(head -n 1 "$tmp/job") && job=${job%%;*}
  [[ -n $job ]] && squeue -h -j "$job" 2>/dev/null | grep -q . && scancel "$job" 2>/dev/null
  # The sbatch that waits for it would go on asking after it.
  [[ -n $waiter ]] && kill "$waiter" 2>/dev/null
  rm -rf -- "$tmp"
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
printf '%s\0' "${paths[@]}" >"$tmp/list"

# sbatch runs in the background so that a signal reaches the traps while it
# waits; its job id comes first (--parsable). In its file name patterns a %
# of the folder's name is written %%.
pattern=${tmp//%/%%}
sbatch --parsable --wait --array="0-$((tasks - 1))" --output="$pattern/%a.out" --error="$pattern/%a.err" \
  "${extra[@]}" "$here/draw-photo.sbatch" "$tmp/list" "$per" "$out_dir" "$@" >"$tmp/job" &
waiter=$!
waited=0
wait "$waiter" || waited=$?
waiter=
job=$(head -n 1 "$tmp/job")
job=${job%%;*}
[[ -n $job ]] || fail "sbatch did not take the job (status $waited)"

# The tool's messages, then one status per picture from its task's output.
status=0
for (( task = 0; task < tasks; task++ )); do
  [[ -s $tmp/$task.err ]] && cat -- "$tmp/$task.err" >&2
  lines=()
  [[ -f $tmp/$task.out ]] && mapfile -t lines <"$tmp/$task.out"
  for (( i = task * per, j = 0; i < (task + 1) * per && i < ${#paths[@]}; i++, j++ )); do
    code=-
    if (( j < ${#lines[@]} )) && [[ ${lines[j]} == *$'\t'* && ${lines[j]#*$'\t'} == "${paths[i]}" ]]; then
      code=${lines[j]%%$'\t'*}
    fi
    printf '%s\t%s\n' "$code" "${files[i]}"
    [[ $code == 0 ]] || status=1
  done
done
exit "$status"
