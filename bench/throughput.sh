#!/usr/bin/env bash
# End-to-end throughput of kelvane-sketch, run by hand (timings are not tests):
#   bench/throughput.sh [BUILD_DIR]     (default: build)
# Each run prints the tool's own --timings line (main-thread seconds per step;
# decoding and encoding of video files run on threads of their own beside
# the drawing, so their step is only the waiting) and the wall time.
#   1. 1920x1080 testsrc2 frames: ffmpeg | --raw | /dev/null
#   2. the same frames as an H.264 file, drawn in video mode into a lossless .mkv
#   3. one 3840x2160 JPEG to PNG, at the default and at the strongest compression
#   4. a folder of 100 1920x1080 JPEGs to a folder of PNGs
# Under lua5.1 and luajit.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
tool="$root/tools/kelvane-sketch"
frames=${FRAMES:-100}
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

ffmpeg -v error -f lavfi -i "testsrc2=size=1920x1080:rate=30" -frames:v "$frames" \
  -c:v libx264 -pix_fmt yuv420p "$work/clip.mp4"
ffmpeg -v error -i "$root/samples/coffee.png" -vf scale=3840:2160 -q:v 3 "$work/photo4k.jpg"
mkdir -p "$work/photos"
for i in $(seq 1 100); do
  # A different crop of the sample for each photo.
  ffmpeg -v error -i "$root/samples/coffee.png" \
    -vf "scale=2400:-1,crop=1920:1080:$((i * 3)):$((i * 2))" -q:v 3 "$work/photos/p$(printf %03d "$i").jpg"
done

wall() {
  local start end
  start=$(date +%s.%N)
  "$@"
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "  wall %.2f s\n", e - s }'
}

for lua in lua5.1 luajit; do
  echo "== $lua"
  echo "raw 1920x1080, $frames frames:"
  wall bash -o pipefail -c "ffmpeg -v error -i '$work/clip.mp4' -f rawvideo -pix_fmt bgra - \
    | $lua '$tool' --module-dir '$build' --raw 1920x1080 --timings >/dev/null"
  echo "video mode, H.264 in, lossless FFV1 .mkv out, $frames frames:"
  wall "$lua" "$tool" --module-dir "$build" "$work/clip.mp4" "$work/out.mkv" --lossless --timings
  echo "video mode, H.264 in, H.264 .mp4 out, $frames frames:"
  wall "$lua" "$tool" --module-dir "$build" "$work/clip.mp4" "$work/out.mp4" --timings
  for level in 1 9; do
    echo "3840x2160 JPEG to PNG, --compression $level:"
    wall "$lua" "$tool" --module-dir "$build" "$work/photo4k.jpg" "$work/photo4k-$level.png" \
      --compression "$level" --timings
    echo "  size $(stat -c %s "$work/photo4k-$level.png") bytes"
  done
  echo "100 1920x1080 JPEGs to a folder:"
  rm -rf "$work/drawn"
  wall "$lua" "$tool" --module-dir "$build" "$work"/photos/*.jpg "$work/drawn" --timings
done
