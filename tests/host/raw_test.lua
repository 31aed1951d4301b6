-- Raw video mode between two ffmpeg commands: frames decoded by ffmpeg to
-- BGRA, drawn by kelvane-sketch --raw with a map, encoded again by ffmpeg,
-- must equal frame by frame the single-image drawings of the same pictures.

local here = arg[0]:match("^(.*)/[^/]*$") or "."
package.path = here .. "/?.lua;" .. package.path
local H = require "harness"
local config = H.setup(arg)
local image = H.image
local fixtures = config.fixtures
local work = H.fresh_dir(config.work)
local ffmpeg = config.ffmpeg or "ffmpeg"
local options = dofile(here .. "/tool_cases.lua")[1].options
local map_path = fixtures .. "/scene-map.png"

-- Frames: the scene shifted right by a different amount each time, so a
-- frame drawn with another frame's reference or without the map differs.
local SHIFTS = { 0, 7, 20, 33 }
local scene = H.load(fixtures .. "/scene.png")
local width, height = scene:size()
for index, shift in ipairs(SHIFTS) do
  local frame = assert(image.new(width, height))
  for y = 0, height - 1 do
    for x = 0, width - 1 do frame:set((x + shift) % width, y, scene:get(x, y)) end
  end
  assert(frame:save_png(("%s/frame%d.png"):format(work, index)))
end

local function tool_args(extra) return H.tool_with(extra, options) end

-- The single-image drawing of frame i, made once.
local singles = {}
local function single(index)
  if not singles[index] then
    local path = ("%s/single%d.png"):format(work, index)
    local status, _, err = H.run(tool_args({ ("%s/frame%d.png"):format(work, index), path,
      "--map", map_path }))
    H.equal(status, 0, "single drawing " .. index .. " (" .. tostring(err) .. ")")
    singles[index] = H.load(path)
  end
  return singles[index]
end

H.case("raw frames through ffmpeg equal the single-image drawings", function()
  local size = width .. "x" .. height
  local pipeline = table.concat({
    H.q(ffmpeg) .. " -v error -i " .. H.q(work .. "/frame%d.png") .. " -f rawvideo -pix_fmt bgra -",
    tool_args({ "--raw", size, "--map", map_path }),
    H.q(ffmpeg) .. " -v error -f rawvideo -pix_fmt bgra -video_size " .. size .. " -i - "
      .. H.q(work .. "/drawn%d.png"),
  }, " | ")
  local status, _, err = H.run("bash -o pipefail -c " .. H.q(pipeline))
  H.equal(status, 0, "pipeline exit status (" .. tostring(err) .. ")")
  H.equal(err, "", "standard error")

  local previous
  for index = 1, #SHIFTS do
    local drawn = H.load(("%s/drawn%d.png"):format(work, index))
    local expected = single(index)
    local difference = H.image_difference(drawn, expected)
    H.check(difference == nil, "frame " .. index .. ": " .. tostring(difference))
    if previous then
      H.check(H.image_difference(expected, previous) ~= nil, "frames " .. index - 1 .. " and " .. index .. " are alike")
    end
    previous = expected
  end
  H.check(not H.exists(work .. "/drawn" .. (#SHIFTS + 1) .. ".png"), "more frames came out than went in")
end)

H.case("raw output bytes are the drawing's BGRA pixels, frame after frame", function()
  -- Without ffmpeg on the way out: the bytes on standard output are exactly
  -- the pixels of the single-image drawings, in order.
  local stream = {}
  for index = 1, 2 do
    stream[index] = H.load(("%s/frame%d.png"):format(work, index)):bytes()
  end
  local input = work .. "/two-frames.bgra"
  H.write_file(input, table.concat(stream))
  local status, out, err = H.run(tool_args({ "--raw", width .. "x" .. height, "--map", map_path }), input)
  H.equal(status, 0, "exit status (" .. tostring(err) .. ")")
  local expected = single(1):bytes() .. single(2):bytes()
  H.equal(#out, #expected, "bytes on standard output")
  H.check(out == expected, "raw output differs from the single drawings")
end)

H.case("an image in a running transfer cannot be touched until it is waited for", function()
  -- A script of its own, reading a 2x1 frame from its standard input on a
  -- thread: the image refuses use and freeing while the read runs.
  local script = work .. "/transfer.lua"
  H.write_file(script, table.concat({
    "package.cpath = " .. ("%q"):format(config.host_dir .. "/?.so;") .. " .. package.cpath",
    "local image = require 'kelvane_image'",
    "local img = assert(image.new(2, 1))",
    "local t = image.start_read(img, 0)",
    "assert(not pcall(img.pointer, img), 'pointer of a busy image')",
    "assert(not pcall(img.free, img), 'freeing a busy image')",
    "assert(t:wait() == true)",
    "assert(not pcall(t.wait, t), 'waiting twice')",
    "local b, g, r, a = img:get(1, 0)",
    "assert(b == 5 and g == 6 and r == 7 and a == 8, 'pixels of the read')",
    "assert(image.start_read(img, 0):wait() == false, 'end of the stream')",
    "img:free()",
  }, "\n"))
  local input = work .. "/tiny.bgra"
  H.write_file(input, string.char(1, 2, 3, 4, 5, 6, 7, 8))
  local status, _, err = H.run(H.q(config.interpreter) .. " " .. H.q(script), input)
  H.equal(status, 0, "script status (" .. tostring(err) .. ")")
end)

H.finish()
