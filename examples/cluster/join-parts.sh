#!/usr/bin/env bash
# Joins drawn parts without re-encoding: FOLDER/part-K.mkv for every line K
# of PLAN (as plan-parts.sh prints it) become OUT, which is replaced only once
# the join has succeeded. Each part must hold exactly its planned frames.
#
#   join-parts.sh PLAN FOLDER OUT.mkv
#
# Also a Slurm batch script: the join job of slurm-video-in-parts.sh. Needs
# ffprobe and ffmpeg.
set -euo pipefail

me=${0##*/}
fail() { echo "$me: $*" >&2; exit 1; }
(( $# == 3 )) || { echo "usage: $me PLAN FOLDER OUT.mkv" >&2; exit 2; }
plan=$1 folder=$2 out=$3
[[ -s $plan ]] || fail "$plan: no plan"
# The concat list names the parts by absolute paths, one per line.
[[ $folder == /* ]] || folder=$PWD/$folder
[[ $folder != *$'\n'* ]] || fail "$folder: a folder name with a line break cannot go into the concat list"

while IFS=$'\t' read -r k start frames duration; do
  part=$folder/part-$k.mkv
  got=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets \
    -of csv=p=0 -i "$part") || fail "part $k is missing"
  [[ $got == "$frames" ]] || fail "part $k from $start s has $got frames instead of $frames"
  # Single quotes inside a quoted concat entry are written '\''.
  printf "file '%s'\n" "${part//\'/\'\\\'\'}"
  # The parts' own durations run to their last sound; the join must use the
  # time to the next part's first frame, or every later part drifts.
  [[ -z $duration ]] || printf 'duration %s\n' "$duration"
done <"$plan" >"$folder/list.txt"

ffmpeg -nostdin -v error -y -f concat -safe 0 -i "$folder/list.txt" -map 0 -c copy "$folder/joined.mkv" \
  || fail "joining the parts failed"
mv -f -- "$folder/joined.mkv" "$out"
