#!/usr/bin/env bash
# Cuts a video's frames into PARTS ranges and prints the plan, one line per
# part: number, start (s), frame count, and the time to the next part's start
# (empty for the last part), tab-separated.
#
#   plan-parts.sh IN PARTS >plan.tsv
#
# kelvane-sketch IN part-K.mkv --start START --frames FRAMES then draws part K,
# and join-parts.sh joins them. Needs ffprobe.
set -euo pipefail

me=${0##*/}
fail() { echo "$me: $*" >&2; exit 1; }
(( $# == 2 )) || { echo "usage: $me IN PARTS" >&2; exit 2; }
in=$1 parts=$2
[[ $parts =~ ^[1-9][0-9]*$ ]] || { echo "usage: $me IN PARTS" >&2; exit 2; }
[[ -f $in ]] || fail "$in: no such file"

tmp=$(mktemp -d)
trap 'rm -rf -- "$tmp"' EXIT

# Each part starts at the stored time of its first frame, relative to the
# stream's start as the tool counts --start. Computing frame/rate instead
# assumes timestamps exactly on that grid; stored ones are rounded (a 30 fps
# .mkv keeps whole milliseconds), which would shift a boundary by one frame.
ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,flags -of csv=p=0 -i "$in" \
  >"$tmp/packets" || fail "$in: ffprobe cannot read it"
origin=$(ffprobe -v error -select_streams v:0 -show_entries stream=start_time:format=start_time \
  -of default=noprint_wrappers=1:nokey=1 -i "$in" | awk '$1 != "N/A" { print; exit }')
# Packets flagged D are dropped by the demuxer's edit list and never drawn.
awk -F, '$2 !~ /D/ { print $1 }' "$tmp/packets" | sort -g >"$tmp/times"
[[ -s $tmp/times ]] || fail "$in: no video frames"
if grep -qvE '^-?[0-9]+(\.[0-9]+)?$' "$tmp/times"; then
  fail "$in: frames without timestamps; remux it first (ffmpeg -i IN -c copy OUT.mkv)"
fi

# All starts are printed to the microsecond, so that the durations add up
# exactly to the next start.
awk -v parts="$parts" -v origin="${origin:-0}" '
  { t[NR - 1] = $1 }
  END {
    if (parts > NR) parts = NR
    for (k = 0; k <= parts; k++) {
      first[k] = int(k * NR / parts)
      if (k < parts) {
        s = t[first[k]] - origin
        start[k] = sprintf("%.6f", s < 0 ? 0 : s)
      }
    }
    for (k = 0; k < parts; k++)
      printf "%04d\t%s\t%d\t%s\n", k, start[k], first[k + 1] - first[k],
        k + 1 < parts ? sprintf("%.6f", start[k + 1] - start[k]) : ""
  }' "$tmp/times"
