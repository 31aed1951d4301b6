#!/usr/bin/env bash
# Draws one video as a Slurm job array: the frames are cut into PARTS ranges
# (plan-parts.sh), each task draws one range losslessly (draw-part.sbatch),
# and a job that waits for all of them (--dependency=afterok) joins the parts
# without re-encoding (join-parts.sh). Waits for the join (sbatch --wait);
# interrupted, it cancels the jobs. A failed part is named, with the tool's
# message, and leaves no output.
#
#   slurm-video-in-parts.sh IN OUT.mkv PARTS [kelvane-sketch options...]
#
# The input, the output's folder and the tool must be at the same paths on
# every node (a shared file system); the parts go to a hidden folder next to
# the output, removed at the end.
#
# Environment:
#   KELVANE_SKETCH    the tool: by default kelvane-sketch on PATH, else the one
#                     in this source tree
#   KELVANE_LUA       the interpreter for the tool (default: its #! line)
#   KELVANE_SBATCH    more sbatch options for every job, split at spaces, for
#                     example "--partition=big --cpus-per-task=8 --time=60"
set -euo pipefail

me=${0##*/}
fail() { echo "$me: $*" >&2; exit 1; }
usage() { echo "usage: $me IN OUT.mkv PARTS [kelvane-sketch options...]" >&2; exit 2; }

(( $# >= 3 )) || usage
in=$1 out=$2 parts=$3
shift 3
[[ $parts =~ ^[1-9][0-9]*$ ]] || usage
[[ $out == *.mkv ]] || { echo "$me: $out: the output must be .mkv (the parts are lossless FFV1)" >&2; exit 2; }
for option in "$@"; do
  case $option in
    --start | --start=* | --duration | --duration=* | --frames | --frames=*)
      echo "$me: $option: each part's frames are chosen here" >&2; exit 2 ;;
  esac
done
[[ -f $in ]] || fail "$in: no such file"
here=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)

# Absolute names: tasks may start in another folder.
[[ $in == /* ]] || in=$PWD/$in
[[ $out == /* ]] || out=$PWD/$out
out_dir=${out%/*}
out_dir=${out_dir:-/}
[[ -d $out_dir ]] || fail "$out_dir: no such folder"
# Slurm writes no job output to a path with a backslash.
[[ $out_dir != *\\* ]] || fail "$out_dir: Slurm cannot write job files under a name with a backslash"

tool=${KELVANE_SKETCH:-}
if [[ -z $tool ]]; then
  tool=kelvane-sketch
  command -v "$tool" >/dev/null || tool=$here/../../tools/kelvane-sketch
fi
[[ $tool == */* && $tool != /* ]] && tool=$PWD/$tool
export KELVANE_SKETCH=$tool
read -ra extra <<<"${KELVANE_SBATCH:-}"

tmp=$(mktemp -d "$out_dir/.kelvane-parts.XXXXXX")
waiter=
finish() {
  local status=$? file job
  # Jobs still queued or running when this script is stopped are cancelled;
  # sbatch writes each id as soon as it has taken the job.
  for file in "$tmp/array" "$tmp/join"; do
    [[ -s $file ]] || continue
    job=$(head -n 1 "$file")
    job=${job%%;*}
    squeue -h -j "$job" 2>/dev/null | grep -q . && scancel "$job" 2>/dev/null
  done
  # The sbatch that waits for the join would go on asking after it.
  [[ -n $waiter ]] && kill "$waiter" 2>/dev/null
  rm -rf -- "$tmp"
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

"$here/plan-parts.sh" "$in" "$parts" >"$tmp/plan"
count=$(wc -l <"$tmp/plan")

# In sbatch's file name patterns a % of the folder's name is written %%.
pattern=${tmp//%/%%}
sbatch --parsable --array="0-$((count - 1))" --output="$pattern/part-%a.out" --error="$pattern/part-%a.err" \
  "${extra[@]}" "$here/draw-part.sbatch" "$tmp/plan" "$in" "$tmp" "$@" >"$tmp/array" \
  || fail "sbatch did not take the parts"
array=$(head -n 1 "$tmp/array")
array=${array%%;*}

# afterok on the array's id waits for every task; should one fail, the join
# can never run and is cancelled rather than left pending. sbatch --wait
# returns 0 for a job cancelled that way, so success is the joined file.
sbatch --parsable --wait --job-name=kelvane-join --dependency="afterok:$array" --kill-on-invalid-dep=yes \
  --output="$pattern/join.out" "${extra[@]}" "$here/join-parts.sh" "$tmp/plan" "$tmp" "$tmp/result.mkv" \
  >"$tmp/join" &
waiter=$!
joined=0
wait "$waiter" || joined=$?
waiter=
[[ -s $tmp/join ]] || fail "sbatch did not take the join (status $joined)"
if (( joined == 0 )) && [[ -f $tmp/result.mkv ]]; then
  mv -f -- "$tmp/result.mkv" "$out"
  exit 0
fi

# Which parts failed, from their status lines, with the tool's messages.
failed=0
while IFS=$'\t' read -r k start frames _; do
  task=$((10#$k))
  line=
  [[ -f $tmp/part-$task.out ]] && line=$(head -n 1 "$tmp/part-$task.out")
  [[ $line == 0$'\t'* ]] && continue
  failed=$((failed + 1))
  code=${line%%$'\t'*}
  echo "$me: part $k ($frames frames from $start s) failed: ${code:+status }${code:-it never finished}" >&2
  [[ -s $tmp/part-$task.err ]] && sed 's/^/  /' "$tmp/part-$task.err" >&2
done <"$tmp/plan"
if (( failed == 0 )); then
  echo "$me: the join failed" >&2
  [[ -s $tmp/join.out ]] && sed 's/^/  /' "$tmp/join.out" >&2
fi
exit 1
