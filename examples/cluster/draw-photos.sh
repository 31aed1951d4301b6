#!/usr/bin/env bash
# Draws many pictures with GNU Parallel, one job per picture, and reports the
# tool's exit status for each: one line "STATUS<TAB>FILE" per input, in the
# order given. Exits 0 when every picture was drawn, 1 otherwise.
#
#   draw-photos.sh OUT_FOLDER FILE... [-- kelvane-sketch options...]
#
# Each FILE is drawn to OUT_FOLDER/NAME.png (NAME: the file's name without its
# extension, so inputs of the same name overwrite each other); OUT_FOLDER is
# made if need be.
# Environment: KELVANE_SSHLOGIN, KELVANE_JOBS, KELVANE_SKETCH and KELVANE_LUA
# as for draw-video-in-parts.sh; here every host needs the inputs and the
# output folder at the same paths (a shared file system).
set -euo pipefail

me=${0##*/}
(( $# >= 2 )) || { echo "usage: $me OUT_FOLDER FILE... [-- kelvane-sketch options...]" >&2; exit 2; }
out_dir=$1
shift
files=()
while (( $# )) && [[ $1 != -- ]]; do files+=("$1"); shift; done
(( $# )) && shift
(( ${#files[@]} )) || { echo "$me: no input files" >&2; exit 2; }
mkdir -p -- "$out_dir" || { echo "$me: $out_dir: cannot make the folder" >&2; exit 1; }

tool=${KELVANE_SKETCH:-}
if [[ -z $tool ]]; then
  # A bare name, so that other hosts look it up on their own PATH.
  tool=kelvane-sketch
  command -v "$tool" >/dev/null || tool=$(cd "$(dirname -- "${BASH_SOURCE[0]}")/../.." && pwd)/tools/kelvane-sketch
fi
sketch=("$tool")
[[ -n ${KELVANE_LUA:-} ]] && sketch=("$KELVANE_LUA" "$tool")
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-PASSIVE}
options=(-S "${KELVANE_SSHLOGIN:-:}" --env OMP_WAIT_POLICY)
[[ -n ${OMP_NUM_THREADS:-} ]] && options+=(--env OMP_NUM_THREADS)
[[ -n ${KELVANE_JOBS:-} ]] && options+=(--jobs "$KELVANE_JOBS")

log=$(mktemp)
trap 'rm -f -- "$log"' EXIT
# parallel's own status counts the failures; the log says which ones.
# Absolute names, as jobs on other hosts start in their login folders.
paths=()
for file in "${files[@]}"; do
  [[ $file == /* ]] && paths+=("$file") || paths+=("$PWD/$file")
done
[[ $out_dir == /* ]] || out_dir=$PWD/$out_dir
parallel "${options[@]}" --joblog "$log" -q "${sketch[@]}" '{}' "$out_dir/{/.}.png" "$@" --quiet \
  ::: "${paths[@]}" || true

# The job log: Seq Host Starttime JobRuntime Send Receive Exitval Signal
# Command, tab-separated; Seq counts the inputs from 1.
status=0 reported=0
while IFS=$'\t' read -r seq _ _ _ _ _ exitval signal _; do
  [[ $signal == 0 ]] || exitval="signal $signal"
  printf '%s\t%s\n' "$exitval" "${files[seq - 1]}"
  [[ $exitval == 0 ]] || status=1
  reported=$((reported + 1))
done < <(tail -n +2 "$log" | sort -n)
(( reported == ${#files[@]} )) || { echo "$me: only $reported of ${#files[@]} pictures were run" >&2; exit 1; }
exit "$status"
