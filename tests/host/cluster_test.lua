-- The GNU Parallel recipes of docs/cluster.md: a video drawn in parts by four
-- local workers and joined is the one-machine drawing, frame for frame, with
-- the input's sound; a folder of photos reports each file's exit status.

local here = arg[0]:match("^(.*)/[^/]*$") or "."
package.path = here .. "/?.lua;" .. package.path
local H = require "harness"
local config = H.setup(arg)
local work = H.fresh_dir(config.work)
local ffmpeg, ffprobe = config.ffmpeg, config.ffprobe
local options = dofile(here .. "/tool_cases.lua")[1].options

local sh = H.sh

-- The scripts find parallel, ffmpeg and ffprobe on PATH, and the tool through
-- the environment; the options after the files go to the tool.
local recipe_programs = { config.parallel, ffmpeg, ffprobe }
local function script(name, env, args) return H.recipe_command(config, recipe_programs, name, env, args) end
local function with_options(args, ...) return H.joined(args, options, ...) end
local module_option = { "--module-dir", config.module_dir }

local function frames_of(file, size) return H.video_frames(ffmpeg, file, size) end
local function video_times(file) return H.video_times(ffprobe, file) end
local function audio_packets(file) return H.audio_packets(ffmpeg, file) end

local W, H_ = 96, 64
local dir = H.fresh_dir(work .. "/it's a \"folder\"")

-- At 30 frames/s Matroska's whole milliseconds put frames off the n/rate
-- grid, so part boundaries must come from the stored times.
local VIDEO_CASES = {
  { name = "10 frames/s, 3 s, in 4 parts", rate = 10, seconds = 3, parts = 4 },
  { name = "30 frames/s stored in whole milliseconds, in 4 parts", rate = 30, seconds = 1, parts = 4 },
}

for _, case in ipairs(VIDEO_CASES) do
  H.case("video: " .. case.name, function()
    local clip = dir .. ("/clip %d 'fps'.mkv"):format(case.rate)
    sh(H.q(ffmpeg) .. (" -v error -y -f lavfi -i testsrc2=size=%dx%d:rate=%d -f lavfi "
      .. "-i sine=frequency=440:sample_rate=8000 -t %g -c:v ffv1 -pix_fmt bgra -c:a flac ")
      :format(W, H_, case.rate, case.seconds) .. H.q(clip))
    local one, joined = dir .. "/one.mkv", dir .. ("/joined %d 'fps'.mkv"):format(case.rate)
    sh(H.tool(with_options({ clip, one, "--lossless" })))
    local before = H.list_dir(dir)

    sh(script("draw-video-in-parts.sh", { KELVANE_SSHLOGIN = "4/:" },
      with_options({ clip, joined, tostring(case.parts) }, unpack(module_option))))

    local expected, got = frames_of(one, W * H_ * 4), frames_of(joined, W * H_ * 4)
    H.equal(#expected, case.rate * case.seconds, "frames of the one-machine drawing")
    H.equal(#got, #expected, "frames joined")
    for i = 1, #got do
      H.check(got[i] == expected[i], ("frame %d differs from the one-machine drawing"):format(i))
    end
    H.equal(video_times(joined), video_times(one), "frame timestamps")
    local sound = audio_packets(clip)
    H.check(sound:match("^0,") ~= nil, "the clip has sound: " .. sound)
    H.equal(audio_packets(joined), sound, "audio packets")
    -- Nothing left but the new output.
    before[#before + 1] = joined:match("[^/]*$")
    table.sort(before)
    H.equal(table.concat(H.list_dir(dir), "|"), table.concat(before, "|"), "files in the folder")
  end)
end

H.case("photos: one status per file, in order, and the drawings", function()
  local photos = H.fresh_dir(dir .. "/photos")
  local drawn = H.fresh_dir(dir .. "/drawn")
  local inputs = { photos .. "/grey 'one'.jpg", photos .. "/cut.png", photos .. "/blocks.jpg" }
  H.write_file(inputs[1], H.read_file(config.fixtures .. "/grey.jpg"))
  H.write_file(inputs[2], H.read_file(config.fixtures .. "/scene.png"):sub(1, 300))
  H.write_file(inputs[3], H.read_file(config.fixtures .. "/blocks.jpg"))

  -- What the tool says about each file on its own.
  local direct, report, statuses = H.fresh_dir(dir .. "/direct"), {}, {}
  for i, input in ipairs(inputs) do
    local name = input:match("([^/]*)%.[^.]*$") .. ".png"
    statuses[i] = H.run(H.tool(with_options({ input, direct .. "/" .. name })))
    report[i] = statuses[i] .. "\t" .. input .. "\n"
  end
  H.equal(table.concat(statuses, " "), "0 1 0", "the tool's own statuses")

  local args = { drawn, unpack(inputs) }
  args[#args + 1] = "--"
  local status, out, err =
    H.run(script("draw-photos.sh", { KELVANE_JOBS = "3" }, with_options(args, unpack(module_option))))
  H.equal(status, 1, "status with one failure (" .. err .. ")")
  H.equal(out, table.concat(report), "per-file report")
  H.check(err:match("cut%.png") ~= nil, "the tool's message: " .. err)
  H.equal(table.concat(H.list_dir(drawn), "|"), table.concat(H.list_dir(direct), "|"), "drawings")
  for _, name in ipairs(H.list_dir(direct)) do
    local difference = H.image_difference(H.load(drawn .. "/" .. name), H.load(direct .. "/" .. name))
    H.check(difference == nil, name .. ": " .. tostring(difference))
  end
end)

H.finish()
