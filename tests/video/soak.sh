#!/bin/sh
# Resident memory of a long video written to GIF and to MP4 through the
# video module, run by hand (it takes minutes, so CTest leaves it out):
#
#   tests/video/soak.sh HOST_DIR [MINUTES [WORK_DIR]]
#
# HOST_DIR holds kelvane_video.so and kelvane_image.so (BUILD/host). The
# input is MINUTES (default 5) of ffmpeg's testsrc2 at 320x240, 25 frames/s,
# H.264. Each line gives the output, its frames, and the peak resident set
# (VmHWM) of the Lua process that read and wrote it, in KB, beside the same
# for a 30-second part, so the growth with the length shows.
set -eu
host_dir=${1:?usage: soak.sh HOST_DIR [MINUTES [WORK_DIR]]}
minutes=${2:-5}
work=${3:-$(mktemp -d)}
lua=${LUA:-lua5.1}
mkdir -p "$work"

cat >"$work/soak.lua" <<'EOF'
package.cpath = arg[1] .. "/?.so;" .. package.cpath
local video, image = require "kelvane_video", require "kelvane_image"
local reader = assert(video.open(arg[2], { duration = arg[4] ~= "" and arg[4] or nil }))
local info = reader:info()
local writer = assert(video.create(arg[3], reader))
local img, frames = image.new(info.width, info.height), 0
while true do
  local pts, problem = reader:read(img)
  assert(pts ~= nil, problem)
  if not pts then break end
  assert(writer:write(img, pts))
  frames = frames + 1
end
assert(writer:finish())
local status = io.open("/proc/self/status"):read("*a")
print(("%s frames=%d vmhwm_kb=%s"):format(arg[3]:match("[^/]*$"), frames, status:match("VmHWM:%s*(%d+)")))
EOF

input="$work/soak-$minutes.mp4"
if [ ! -s "$input" ]; then
  ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t "$((minutes * 60))" \
    -c:v libx264 -preset veryfast -pix_fmt yuv420p "$input"
fi
for ext in gif mp4; do
  "$lua" "$work/soak.lua" "$host_dir" "$input" "$work/part.$ext" 30
  "$lua" "$work/soak.lua" "$host_dir" "$input" "$work/whole.$ext" ""
  rm -f "$work/part.$ext" "$work/whole.$ext"
done
