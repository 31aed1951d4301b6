#!/usr/bin/env bash
# Draws one video with many workers: the frames are cut into PARTS ranges,
# GNU Parallel draws each range losslessly as one job (here or, over ssh, on
# other machines), and FFmpeg joins the parts without re-encoding.
#
#   draw-video-in-parts.sh IN OUT.mkv PARTS [kelvane-sketch options...]
#
# Environment:
#   KELVANE_SSHLOGIN  where jobs run, as parallel's --sshlogin: ":" this machine
#                     (the default), "4/:" four jobs here, "8/host1,8/host2"
#                     eight jobs on each of two hosts
#   KELVANE_JOBS      jobs at once on each machine (parallel's --jobs); by
#                     default one per CPU thread, or the N of "N/host"
#   KELVANE_SKETCH    the tool: by default kelvane-sketch on PATH, else the one
#                     in this source tree; other hosts need it at the same path
#   KELVANE_LUA       the interpreter for the tool (default: its #! line)
#   OMP_NUM_THREADS   threads per job, passed on to other hosts; the tool's
#                     threads wait passively (OMP_WAIT_POLICY) unless told
#                     otherwise, as jobs share each machine's cores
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

# Absolute names: jobs run in another folder, the concat list names its files.
[[ $in == /* ]] || in=$PWD/$in
[[ $out == /* ]] || out=$PWD/$out
out_dir=${out%/*}
out_dir=${out_dir:-/}
[[ -d $out_dir ]] || fail "$out_dir: no such folder"

tool=${KELVANE_SKETCH:-}
if [[ -z $tool ]]; then
  # A bare name, so that other hosts look it up on their own PATH.
  tool=kelvane-sketch
  command -v "$tool" >/dev/null || tool=$(cd "$(dirname -- "${BASH_SOURCE[0]}")/../.." && pwd)/tools/kelvane-sketch
fi
sketch=("$tool")
[[ -n ${KELVANE_LUA:-} ]] && sketch=("$KELVANE_LUA" "$tool")
sshlogin=${KELVANE_SSHLOGIN:-:}
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-PASSIVE}

# The parts live next to the output, so the finished file is moved into place
# in one step and a failed run leaves no half-written output behind.
tmp=$(mktemp -d "$out_dir/.kelvane-parts.XXXXXX")
trap 'rm -rf -- "$tmp"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# FFmpeg's concat list is read line by line.
[[ $tmp != *$'\n'* ]] || fail "$out_dir: a folder name with a line break cannot go into the concat list"

here=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
"$here/plan-parts.sh" "$in" "$parts" >"$tmp/plan"

# Jobs run in the output's folder and name their files relative to it, so on
# another host they land in a folder of the same name under its login folder:
# the input goes there once per host (--basefile, following the link to the
# real file), each part comes back (--return), and both are removed there.
rel=${tmp##*/}
name=${in##*/}
ext=
[[ $name == ?*.* ]] && ext=.${name##*.}
ln -s -- "$in" "$tmp/input$ext"
remote=()
IFS=, read -ra logins <<<"$sshlogin"
for login in "${logins[@]}"; do
  if [[ ${login#*/} != ":" ]]; then
    remote=(--rsync-opts -rLDzR --basefile "$rel/input$ext" --return "$rel/part-{1}.mkv" --cleanup)
  fi
done
options=(-S "$sshlogin" --colsep '\t' --halt "now,fail=1" --env OMP_WAIT_POLICY)
[[ -n ${OMP_NUM_THREADS:-} ]] && options+=(--env OMP_NUM_THREADS)
[[ -n ${KELVANE_JOBS:-} ]] && options+=(--jobs "$KELVANE_JOBS")

# With fail=1, parallel exits with the failed job's status: the tool's 2 for
# a wrong option is passed on as such.
status=0
(cd "$out_dir" && parallel "${options[@]}" "${remote[@]}" -q \
  "${sketch[@]}" "$rel/input$ext" "$rel/part-{1}.mkv" "$@" --lossless --quiet --start '{2}' --frames '{3}' \
  :::: "$tmp/plan") || status=$?
if (( status )); then
  echo "$me: drawing a part failed" >&2
  exit $(( status == 2 ? 2 : 1 ))
fi

# Each part must hold its frames: anything else means the split missed.
"$here/join-parts.sh" "$tmp/plan" "$tmp" "$out"
