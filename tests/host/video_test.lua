-- Video files end to end: kelvane-sketch IN OUT draws every frame exactly as
-- the single-image path draws it, keeps rate, timestamps, audio and rotation,
-- writes each output type, and fails cleanly, leaving nothing behind.

local here = arg[0]:match("^(.*)/[^/]*$") or "."
package.path = here .. "/?.lua;" .. package.path
local H = require "harness"
local config = H.setup(arg)
local work = H.fresh_dir(config.work)
local ffmpeg = config.ffmpeg or "ffmpeg"
local ffprobe = config.ffprobe or "ffprobe"
local options = dofile(here .. "/tool_cases.lua")[1].options

local sh = H.sh

local function generate(path, args)
  sh(H.q(ffmpeg) .. " -v error -y " .. args .. " " .. H.q(path))
end

-- Two seconds of a moving test picture at 10 frames/s, losslessly stored
-- (BGRA FFV1), with a tone: decoding gives the same pixels everywhere.
local W, H_, RATE, COUNT = 96, 64, 10, 20
local clip = work .. "/clip.mkv"
generate(clip, ("-f lavfi -i testsrc2=size=%dx%d:rate=%d -f lavfi -i sine=frequency=440:sample_rate=8000 "
  .. "-t 2 -c:v ffv1 -pix_fmt bgra -c:a flac"):format(W, H_, RATE))

local function tool_args(extra) return H.tool_with(extra, options) end

-- The frames of a video as BGRA bytes, one string per frame.
local function frames_of(path, width, height)
  local data = sh(H.q(ffmpeg) .. " -v error -i " .. H.q(path) .. " -f rawvideo -pix_fmt bgra -")
  local size = width * height * 4
  H.equal(#data % size, 0, "decoded bytes are whole frames")
  local frames = {}
  for i = 1, #data, size do frames[#frames + 1] = data:sub(i, i + size - 1) end
  return frames
end

-- ffprobe's fields of one stream (or the first audio stream), as a table.
local function probe(path, selector, entries)
  local out = sh(H.q(ffprobe) .. " -v error -select_streams " .. selector .. " -show_entries "
    .. entries .. " -of default=noprint_wrappers=1 " .. H.q(path))
  local fields = {}
  for key, value in out:gmatch("([%w_:]+)=([^\n]*)") do
    if fields[key] == nil then fields[key] = value end
  end
  return fields, out
end

local function video_times(path)
  local out = sh(H.q(ffprobe) .. " -v error -select_streams v:0 -show_entries frame=pts_time "
    .. "-of csv=p=0 " .. H.q(path))
  local times = {}
  -- A frame's line may carry more fields after the time (side data).
  for line in out:gmatch("[^\n]+") do times[#times + 1] = tonumber(line:match("^[^,]*")) end
  return times
end

-- The single-image drawings of the clip's frames, through --raw.
local raw_in = work .. "/clip.bgra"
H.write_file(raw_in, table.concat(frames_of(clip, W, H_)))
local status, raw_out, raw_err = H.run(tool_args({ "--raw", W .. "x" .. H_ }), raw_in)
assert(status == 0, "raw drawing failed: " .. tostring(raw_err))
local singles = {}
for i = 1, #raw_out, W * H_ * 4 do singles[#singles + 1] = raw_out:sub(i, i + W * H_ * 4 - 1) end
assert(#singles == COUNT, "the clip has " .. #singles .. " frames")

local function draw_video(input, output, extra)
  local args = { input, output }
  for _, a in ipairs(extra or {}) do args[#args + 1] = a end
  local code, out, err = H.run(tool_args(args))
  H.check(code == 0, ("tool failed with status %s: %s"):format(tostring(code), err))
  H.equal(out, "", "standard output")
  H.equal(err, "", "standard error")
end

local function check_frames(path, first, count)
  local drawn = frames_of(path, W, H_)
  H.equal(#drawn, count, "frames in " .. path)
  for i = 1, count do
    H.check(drawn[i] == singles[first + i - 1],
      ("frame %d differs from the single-image drawing of frame %d"):format(i, first + i - 1))
  end
end

H.case("lossless video: every frame, the rate, the timestamps and the audio are kept", function()
  local out = work .. "/drawn.mkv"
  draw_video(clip, out, { "--lossless" })
  check_frames(out, 1, COUNT)
  local stream = probe(out, "v:0", "stream=codec_name,pix_fmt,r_frame_rate")
  H.equal(stream.codec_name, "ffv1", "codec")
  H.equal(stream.r_frame_rate, RATE .. "/1", "frame rate")
  local times, input_times = video_times(out), video_times(clip)
  H.equal(#times, #input_times, "timestamps")
  for i = 1, #times do H.equal(times[i], input_times[i], "timestamp of frame " .. i) end
  local audio, input_audio = probe(out, "a:0", "stream=codec_name,sample_rate"),
    probe(clip, "a:0", "stream=codec_name,sample_rate")
  H.equal(audio.codec_name, input_audio.codec_name, "audio codec")
  H.equal(audio.sample_rate, input_audio.sample_rate, "audio rate")
  for _, name in ipairs(H.list_dir(work)) do
    H.check(not name:match("%.part%-"), "temporary file left: " .. name)
  end
end)

H.case("a variable frame rate keeps every frame's own timestamp", function()
  -- Three frames in every ten of a 100 frames/s picture: gaps of 10 and 80 ms.
  local vfr = work .. "/vfr.mkv"
  generate(vfr, "-f lavfi -i testsrc2=size=64x48:rate=100 -t 1 -vf select='lt(mod(n\\,10)\\,3)' "
    .. "-fps_mode passthrough -c:v ffv1")
  local out = work .. "/vfr-drawn.mp4"
  draw_video(vfr, out)
  local times, input_times = video_times(out), video_times(vfr)
  H.equal(#input_times, 30, "frames in the input")
  H.equal(#times, #input_times, "frames drawn")
  for i = 1, #times do H.equal(times[i], input_times[i], "timestamp of frame " .. i) end
end)

H.case("a part: --start, --duration and --frames pick the frames and the audio with them", function()
  local out = work .. "/part.mkv"
  draw_video(clip, out, { "--lossless", "--start", "0.5", "--frames", "5" })
  check_frames(out, 6, 5)
  local times = video_times(out)
  H.equal(times[1], 0, "first timestamp starts the part at 0")
  local audio = probe(out, "a:0", "packet=pts_time")
  H.check(audio.pts_time ~= nil and tonumber(audio.pts_time) < 0.1, "audio starts with the part")
  draw_video(clip, out, { "--lossless", "--start", "00:00:01", "--duration", "0.3" })
  check_frames(out, 11, 3)
end)

H.case("each output type decodes to the frame count, with the right codec", function()
  local cases = {
    { "drawn.mp4", "h264", {} }, { "drawn.mov", "h264", { "--quality", "90" } },
    { "drawn.webm", "vp9", {} }, { "drawn.gif", "gif", {} }, { "drawn-h264.mkv", "h264", {} },
  }
  -- Each container takes its own kinds of sound: MP4 and MOV get AAC, WebM
  -- a silent clip, the rest the FLAC of the clip.
  local silent, aac_clip = work .. "/silent.mkv", work .. "/aac-clip.mkv"
  generate(silent, "-i " .. H.q(clip) .. " -an -c:v copy")
  generate(aac_clip, "-i " .. H.q(clip) .. " -c:v copy -c:a aac")
  for _, case in ipairs(cases) do
    local out = work .. "/" .. case[1]
    local input = case[2] == "vp9" and silent or case[1]:match("%.m[po][4v]$") and aac_clip or clip
    local code, _, err = H.run(tool_args({ input, out, unpack(case[3]) }))
    H.equal(code, 0, case[1] .. " status (" .. err .. ")")
    local stream = probe(out, "v:0", "stream=codec_name")
    H.equal(stream.codec_name, case[2], case[1] .. " codec")
    local counted = sh(H.q(ffprobe) .. " -v error -count_frames -select_streams v:0 -show_entries "
      .. "stream=nb_read_frames -of csv=p=0 " .. H.q(out))
    H.equal(tonumber(counted), COUNT, case[1] .. " frames")
  end
end)

H.case("rotation metadata and a hostile file name are carried through", function()
  local plain = work .. "/plain.mp4"
  generate(plain, ("-f lavfi -i testsrc2=size=%dx%d:rate=%d -t 1 -c:v libx264 -pix_fmt yuv420p")
    :format(W, H_, RATE))
  local name = work .. "/a'; rm -rf ~; echo '$(touch x)`.mp4"
  generate(name, "-i " .. H.q(plain) .. " -c copy -metadata:s:v:0 rotate=90")
  local out = work .. "/b'; rm -rf ~; '.mp4"
  draw_video(name, out)
  local _, before = probe(name, "v:0", "stream_side_data_list")
  local _, text = probe(out, "v:0", "stream=width,height:stream_side_data_list")
  local rotation = before:match("rotation=(%-?%d+)")
  H.check(rotation and rotation ~= "0", "the input is rotated: " .. before)
  H.equal(text:match("rotation=(%-?%d+)"), rotation, "rotation kept")
  H.check(text:match("width=" .. W) and text:match("height=" .. H_), "size kept: " .. text)
  H.check(not H.exists(work .. "/x") and not H.exists("x"), "nothing was run from the name")
end)

-- Errors: one line naming the file and the problem, the status, and nothing
-- left in the output's folder.
local errors_dir = work .. "/errors"
local function error_input(name, make)
  local path = work .. "/" .. name
  make(path)
  return path
end
local tone = error_input("tone.wav", function(p) generate(p, "-f lavfi -i sine -t 0.5") end)
local unknown_codec = error_input("unknown.mkv", function(p)
  local data = H.read_file(clip)
  -- The codec's four letters, renamed to ones no decoder knows.
  local renamed, count = data:gsub("FFV1", "QQQQ", 1)
  assert(count == 1, "the clip names its codec FFV1")
  H.write_file(p, renamed)
end)
local cut = error_input("cut.mkv", function(p)
  local data = H.read_file(clip)
  H.write_file(p, data:sub(1, math.floor(#data / 2)))
end)
local garbage = error_input("garbage.mp4", function(p) H.write_file(p, ("not a video\n"):rep(100)) end)
local aac = error_input("aac.mp4", function(p)
  generate(p, "-i " .. H.q(clip) .. " -c:v libx264 -pix_fmt yuv420p -c:a aac")
end)
local odd = error_input("odd.mkv", function(p)
  generate(p, "-f lavfi -i testsrc2=size=34x18:rate=5 -t 0.4 -vf format=bgra,crop=33:17 -c:v ffv1 -pix_fmt bgra")
end)

local ERROR_CASES = {
  { "no video stream", { tone, "out.mp4" }, 1, "tone.wav: has no video stream" },
  { "a codec FFmpeg cannot decode", { unknown_codec, "out.mkv" }, 1, "unknown.mkv: FFmpeg cannot decode" },
  { "not a video at all", { garbage, "out.mp4" }, 1, "garbage.mp4: not a video FFmpeg can read" },
  { "a truncated input", { cut, "out.mkv", "--lossless" }, 1,
    "cut.mkv: the video is cut short: its frames stop at [%d.]+ s of the 2%.0 s its header gives; "
      .. "%d+ frames were drawn" },
  { "sound that cannot be copied, under --audio copy", { aac, "out.webm", "--audio", "copy" }, 1,
    "cannot hold the input's aac audio" },
  { "lossless sound into MP4, under --audio copy", { clip, "out.mp4", "--audio", "copy" }, 1,
    "cannot hold the input's flac audio" },
  { "a bad --even", { odd, "out.mp4", "--even", "stretch" }, 2, "%-%-even: 'stretch' is not one of pad, crop" },
  { "a missing input", { work .. "/none.mp4", "out.mp4" }, 1, "none.mp4: no such file" },
  { "--lossless without .mkv", { clip, "out.mp4", "--lossless" }, 2, "--lossless needs an .mkv output" },
  { "a video option for a picture", { clip, "out.png", "--frames", "3" }, 2, "--frames is for video files" },
  { "--at past the end", { clip, "out.png", "--at", "5" }, 1, "clip%.mkv: no frame at 5" },
  { "--at for a video output", { clip, "out.mkv", "--at", "1" }, 2, "%-%-at takes one frame of a video" },
  { "a bad time", { clip, "out.mkv", "--start", "soon" }, 2, "--start: 'soon' is not a time" },
  { "a disk that fills up", { clip, "out.mkv", "--lossless" }, 1, "out.mkv: cannot write",
    limit = "ulimit -f 8; trap '' XFSZ; " },
}

H.case("each failure is one line with its status, and leaves no output", function()
  for _, case in ipairs(ERROR_CASES) do
    H.fresh_dir(errors_dir)
    local args = {}
    for i, a in ipairs(case[2]) do
      args[i] = (i == 2 and not a:match("/")) and errors_dir .. "/" .. a or a
    end
    local code, out, err = H.run((case.limit or "") .. tool_args(args))
    H.equal(code, case[3], case[1] .. ": status (" .. err .. ")")
    H.equal(out, "", case[1] .. ": standard output")
    H.check(err:match("^kelvane%-sketch: [^\n]*\n$") ~= nil, case[1] .. ": one line: " .. err)
    H.check(err:match(case[4]) ~= nil, case[1] .. ": message " .. err)
    H.equal(table.concat(H.list_dir(errors_dir), " "), "", case[1] .. ": files left")
  end
end)

H.case("without the video module, video outputs say what is missing", function()
  -- A copy of the tool that sees the drawing and image modules but no
  -- kelvane_video.so.
  -- Copied in Lua: programs started under the sanitizers' preload would
  -- report their own leaks.
  local dir = H.fresh_dir(work .. "/alone")
  assert(H.image.make_directory(dir .. "/bin"))
  H.write_file(dir .. "/bin/kelvane-sketch", H.read_file(config.tool))
  local package_dir = config.tool:match("^(.*)/[^/]*$") .. "/kelvane_sketch"
  assert(H.image.make_directory(dir .. "/bin/kelvane_sketch"))
  for _, name in ipairs(H.list_dir(package_dir)) do
    H.write_file(dir .. "/bin/kelvane_sketch/" .. name, H.read_file(package_dir .. "/" .. name))
  end
  H.write_file(dir .. "/Kelvane.so", H.read_file(config.module_dir .. "/Kelvane.so"))
  H.write_file(dir .. "/kelvane_image.so", H.read_file(config.host_dir .. "/kelvane_image.so"))
  local command = table.concat({ H.q(config.interpreter), H.q(dir .. "/bin/kelvane-sketch"),
    "--module-dir", H.q(dir), H.q(clip), H.q(dir .. "/out.mp4") }, " ")
  local code, _, err = H.run(command)
  H.equal(code, 1, "status (" .. err .. ")")
  H.check(err:match("video files need FFmpeg's libraries") ~= nil, "message: " .. err)
  H.check(not H.exists(dir .. "/out.mp4"), "no output")
end)

H.case("an interrupt (Ctrl-C) leaves no output and no temporary file", function()
  local long = work .. "/long.mkv"
  generate(long, "-f lavfi -i testsrc2=size=320x240:rate=25 -t 60 -c:v ffv1 -pix_fmt bgra")
  local dir = H.fresh_dir(work .. "/interrupted")
  local script = table.concat({
    tool_args({ long, dir .. "/out.mkv", "--lossless" }) .. " & pid=$!",
    -- Interrupt once the temporary file exists and frames are being written.
    "for i in $(seq 200); do [ -n \"$(ls -A " .. H.q(dir) .. ")\" ] && break; sleep 0.05; done",
    "sleep 0.3; kill -INT $pid; wait $pid; echo status=$?",
  }, "\n")
  local _, out, err = H.run("bash -c " .. H.q(script))
  H.check(out:match("status=130") ~= nil, "status after the interrupt: " .. out .. err)
  H.check(err:match("interrupted") ~= nil, "message: " .. err)
  H.equal(table.concat(H.list_dir(dir), " "), "", "files left")
end)

-- What the video module changes to make a playable file is said once, and
-- the file is what was said: each case runs the tool, checks its one line
-- and probes the output.
local rotated = work .. "/rotated.mp4"
generate(rotated, "-i " .. H.q(aac) .. " -c copy -metadata:s:v:0 rotate=90")
local subtitled = work .. "/subtitled.mkv"
H.write_file(work .. "/words.srt", "1\n00:00:00,000 --> 00:00:01,000\nhello\n")
generate(subtitled, "-i " .. H.q(clip) .. " -i " .. H.q(work .. "/words.srt")
  .. " -map 0 -map 1 -c:v copy -c:a copy -c:s srt")

local function streams(path)
  local out = sh(H.q(ffprobe) .. " -v error -show_entries stream=codec_type,codec_name,width,height "
    .. "-of compact=p=0:nk=0 " .. H.q(path))
  local list = {}
  for line in out:gmatch("[^\n]+") do
    local fields = {}
    for key, value in line:gmatch("([%w_]+)=([^|]*)") do fields[key] = value end
    list[#list + 1] = fields
  end
  return list, out
end

local function stream_of(list, kind)
  for _, s in ipairs(list) do
    if s.codec_type == kind then return s end
  end
  return nil
end

local MADE_PLAYABLE = {
  { "AAC into WebM is encoded as Opus, with sound", aac, "out.webm", {}, said = "encoded as Opus",
    audio = "opus", size = { W, H_ } },
  { "lossless sound into MP4 is encoded as AAC", clip, "out.mp4", {}, said = "encoded as AAC", audio = "aac" },
  { "lossless sound into MKV stays copied", clip, "out.mkv", {}, said = false, audio = "flac" },
  { "--audio none leaves the sound out", aac, "out.mp4", { "--audio", "none" }, said = false, audio = false },
  { "--audio encode: AAC into MKV as Opus", aac, "out.mkv", { "--audio", "encode" }, said = false, audio = "opus" },
  { "an odd 4:4:4 size into MP4 is padded", odd, "out.mp4", {}, said = "padded to 34x18", size = { 34, 18 } },
  { "an odd 4:4:4 size into MP4, --even crop", odd, "out.mp4", { "--even", "crop" }, said = "cropped to 32x16",
    size = { 32, 16 } },
  { "a rotated video into WebM is turned upright", rotated, "out.webm", {}, said = "turned upright",
    size = { H_, W } },
  { "a rotated video into MKV is turned upright", rotated, "out.mkv", {}, said = "turned upright",
    size = { H_, W } },
  { "a rotated video into GIF is turned upright", rotated, "out.gif", {}, said = "turned upright",
    size = { H_, W } },
  { "a rotated video into MOV keeps its rotation", rotated, "out.mov", {}, said = false, size = { W, H_ },
    rotation = true },
  { "subtitles are kept in MKV", subtitled, "out.mkv", {}, said = false, subtitle = "subrip" },
  { "subtitles left out of WebM are said", subtitled, "out.webm", {}, said = "subtitles: left out", subtitle = false },
}

H.case("made playable: sound, odd sizes, rotation and subtitles, each said once", function()
  for _, case in ipairs(MADE_PLAYABLE) do
    local name, input, output = case[1], case[2], work .. "/playable/" .. case[3]
    H.fresh_dir(work .. "/playable")
    local args = { input, output }
    for _, a in ipairs(case[4]) do args[#args + 1] = a end
    local code, out, err = H.run(tool_args(args))
    H.equal(code, 0, name .. ": status (" .. err .. ")")
    H.equal(out, "", name .. ": standard output")
    if case.said then
      local lines = 0
      for line in err:gmatch("[^\n]+") do
        if line:find(case.said, 1, true) then lines = lines + 1 end
      end
      H.equal(lines, 1, name .. ": lines saying '" .. case.said .. "' in " .. err)
    else
      H.check(not err:match("turned") and not err:match("encoded"), name .. ": said " .. err)
    end
    local list, text = streams(output)
    local v = stream_of(list, "video")
    H.check(v, name .. ": no video stream: " .. text)
    if case.size then
      H.equal(v.width .. "x" .. v.height, case.size[1] .. "x" .. case.size[2], name .. ": frame size")
    end
    if case.audio ~= nil then
      local a = stream_of(list, "audio")
      H.equal(a and a.codec_name or false, case.audio, name .. ": audio")
    end
    if case.subtitle ~= nil then
      local t = stream_of(list, "subtitle")
      H.equal(t and t.codec_name or false, case.subtitle, name .. ": subtitles")
    end
    if case.rotation then
      local _, side = probe(output, "v:0", "stream_side_data_list")
      H.check(side:match("rotation=%-?[1-9]"), name .. ": rotation kept: " .. side)
    end
  end
end)

H.case("a still: --at takes the frame at that time, drawn as the frame is", function()
  local dir = H.fresh_dir(work .. "/still")
  for _, at in ipairs({ { nil, 1 }, { "1", 11 }, { "0:01.5", 16 } }) do
    local args = { clip, dir .. "/still.png" }
    if at[1] then args[3], args[4] = "--at", at[1] end
    local code, out, err = H.run(tool_args(args))
    H.equal(code .. out .. err, "0", "status and messages for --at " .. tostring(at[1]))
    local still = H.load(dir .. "/still.png")
    H.check(still:bytes() == singles[at[2]], ("--at %s is not the drawing of frame %d"):format(tostring(at[1]), at[2]))
  end
end)

H.case("a batch of videos: each keeps its extension, or takes --format's, each with a status", function()
  local dir = H.fresh_dir(work .. "/videos")
  local code, out, err = H.run(tool_args({ clip, aac, dir }))
  H.equal(code .. out, "0", "status (" .. err .. ")")
  H.equal(table.concat(H.list_dir(dir), " "), "aac.mp4 clip.mkv", "outputs")
  H.equal(#frames_of(dir .. "/clip.mkv", W, H_), COUNT, "clip.mkv frames")
  H.check(stream_of(streams(dir .. "/aac.mp4"), "audio"), "aac.mp4 keeps its sound")
  dir = H.fresh_dir(work .. "/videos-webm")
  code, out, err = H.run(tool_args({ "--format", "webm", clip, garbage, aac, dir }))
  H.equal(code, 1, "status with a bad input (" .. err .. ")")
  H.equal(table.concat(H.list_dir(dir), " "), "aac.webm clip.webm", "outputs beside the bad one")
  H.check(err:match("garbage%.mp4: not a video FFmpeg can read"), "the bad one is named: " .. err)
  for _, name in ipairs({ "aac.webm", "clip.webm" }) do
    H.equal(#frames_of(dir .. "/" .. name, W, H_), COUNT, name .. " frames")
  end
end)

-- A minute of video, long enough to be stopped in the middle.
local long = work .. "/long.mkv"
generate(long, "-f lavfi -i testsrc2=size=320x240:rate=25 -t 60 -c:v ffv1 -pix_fmt bgra")

H.case("a progress file: ffmpeg-style blocks, counting up to the end", function()
  local dir = H.fresh_dir(work .. "/progress")
  local code, _, err = H.run(tool_args({ clip, dir .. "/out.mkv", "--lossless", "--progress", dir .. "/p.txt" }))
  H.equal(code, 0, "status (" .. err .. ")")
  local text = H.read_file(dir .. "/p.txt")
  local last, blocks, ended = -1, 0, 0
  for block in text:gmatch("(.-progress=%a+)\n") do
    blocks = blocks + 1
    local frame = tonumber(block:match("frame=(%d+)"))
    H.check(frame and frame >= last, "frames count up: " .. block)
    H.check(block:match("fps=[%d.]+") and block:match("out_time=%d%d:%d%d:%d%d%.%d+"), "fields: " .. block)
    H.check(block:match("total_frames=" .. COUNT), "total_frames: " .. block)
    last = frame
    if block:match("progress=end$") then ended = ended + 1 end
  end
  H.check(blocks >= 1 and ended == 1 and text:match("progress=end\n$"), "one end block, last: " .. text)
  H.equal(last, COUNT, "the last block's frame")
  H.check(text:match("out_time=00:00:02%.000000\nprogress=end\n$"), "out_time at the end: " .. text)
end)

H.case("signals: SIGTERM, SIGINT and SIGHUP exit 128 + the signal and leave nothing", function()
  for _, signal in ipairs({ { "TERM", 143 }, { "INT", 130 }, { "HUP", 129 } }) do
    local dir = H.fresh_dir(work .. "/signal-" .. signal[1])
    local progress_file = work .. "/signal-" .. signal[1] .. ".progress"
    os.remove(progress_file)
    local script = table.concat({
      tool_args({ long, dir .. "/out.mkv", "--lossless", "--progress", progress_file }) .. " & pid=$!",
      -- Signalled once frames are being written.
      "for i in $(seq 400); do grep -q '^frame=[1-9]' " .. H.q(progress_file) .. " 2>/dev/null && break; "
        .. "sleep 0.05; done",
      "kill -" .. signal[1] .. " $pid; wait $pid; echo status=$?",
    }, "\n")
    local _, out, err = H.run("bash -c " .. H.q(script))
    H.equal(out:match("status=(%d+)"), tostring(signal[2]), signal[1] .. ": status (" .. err .. ")")
    H.equal(table.concat(H.list_dir(dir), " "), "", signal[1] .. ": files left")
  end
end)

H.finish()
