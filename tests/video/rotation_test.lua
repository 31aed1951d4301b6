-- Rotation: a reader opened upright hands out frames turned as players show
-- them, and a writer then stores no rotation; containers that keep a
-- rotation (MP4, MOV) keep the input's when the frames are not turned.

local here = arg[0]:match("^(.*)/[^/]*$") or "."
package.path = here .. "/?.lua;" .. package.path
local C = require("common").setup(arg)
local H = C.H

local W, HEIGHT = 96, 64
-- Lossless 4:4:4, so that the module's pixels and ffmpeg's differ only by
-- their conversions to BGRA.
local plain = C.generate("plain.mp4", ("-f lavfi -i testsrc2=size=%dx%d:rate=10 -t 1 -c:v libx264 -pix_fmt yuv444p "
  .. "-qp 0"):format(W, HEIGHT))
local rotated = {}
for _, degrees in ipairs({ 90, 180, 270 }) do
  rotated[degrees] = C.generate(("rotated-%d.mp4"):format(degrees),
    "-i " .. H.q(plain) .. " -c copy -metadata:s:v:0 rotate=" .. degrees)
end

-- All frames a reader hands out, as one string of BGRA pixels.
local function read_all(path, options)
  local reader = assert(C.video.open(path, options))
  local info = reader:info()
  local img = H.image.new(info.width, info.height)
  local parts = {}
  while true do
    local pts = reader:read(img)
    if not pts then break end
    parts[#parts + 1] = img:bytes()
  end
  reader:close()
  return table.concat(parts), info
end

H.case("upright frames are turned as ffmpeg turns them for display", function()
  for degrees, path in pairs(rotated) do
    local stored = C.stored_rotation(path)
    H.check(stored and stored ~= 0, degrees .. ": the input stores a rotation")
    local kept = select(2, read_all(path))
    H.equal(kept.turned, 0, degrees .. ": turned without upright")
    H.equal(kept.rotation, stored, degrees .. ": rotation reported as stored")
    H.equal(kept.width, W, degrees .. ": width as stored")

    local pixels, info = read_all(path, { upright = true })
    H.equal(info.rotation, 0, degrees .. ": rotation once upright")
    H.equal(info.turned, ((-stored) % 360), degrees .. ": degrees turned clockwise")
    local sideways = degrees ~= 180
    H.equal(info.width, sideways and HEIGHT or W, degrees .. ": width upright")
    H.equal(info.height, sideways and W or HEIGHT, degrees .. ": height upright")
    -- ffmpeg turns frames by their rotation when it decodes them.
    local shown = C.pixels(path, "bgra")
    local difference = C.mean_difference(pixels, shown)
    H.check(difference < 3, ("%d: mean difference %.2f from ffmpeg's upright frames"):format(degrees, difference))
    -- The frames as stored are far from those shown: the test sees a turn.
    local as_stored = read_all(path)
    if #as_stored == #shown then
      H.check(C.mean_difference(as_stored, shown) > 20, degrees .. ": the turn shows in the pixels")
    end
  end
end)

H.case("into each container: turned upright where it stores no rotation, kept where it does", function()
  local dir = H.fresh_dir(C.work .. "/outputs")
  local input = rotated[90]
  local stored = C.stored_rotation(input)
  local cases = {
    -- output, stores rotation, open upright
    { "out.gif", false }, { "out.webm", false }, { "out.mkv", false },
    { "out.mp4", true }, { "out.mov", true },
  }
  for _, case in ipairs(cases) do
    local name, stores = case[1], case[2]
    H.equal(C.video.stores_rotation(dir .. "/" .. name), stores, name .. ": stores_rotation")
    local out = dir .. "/" .. name
    local note, info, count = C.through(input, out, { upright = not stores })
    H.check(note ~= nil, name .. ": refused: " .. tostring(info))
    H.equal(count, 10, name .. ": frames")
    local stream = C.streams(out, "v:0", "width,height")[1]
    if stores then
      H.equal(C.stored_rotation(out), stored, name .. ": stored rotation kept")
      H.equal(stream.width, W, name .. ": width as stored")
      H.equal(stream.height, HEIGHT, name .. ": height as stored")
    else
      H.equal(C.stored_rotation(out), nil, name .. ": no rotation stored")
      H.equal(stream.width, HEIGHT, name .. ": width upright")
      H.equal(stream.height, W, name .. ": height upright")
    end
  end
  -- Turned frames into MP4: the rotation is not stored a second time.
  local out = dir .. "/upright.mp4"
  C.through(input, out, { upright = true })
  H.equal(C.stored_rotation(out), nil, "no rotation stored over turned frames")
  H.equal(C.streams(out, "v:0", "width")[1].width, HEIGHT, "width of turned frames")
  H.equal(C.leftovers(dir), "", "temporary files left")
end)

H.case("stores_rotation names the containers that keep a rotation", function()
  local cases = { ["a.mp4"] = true, ["b.MOV"] = true, ["dir.mp4/c.mov"] = true, ["a.gif"] = false,
    ["a.webm"] = false, ["a.mkv"] = false, ["mp4"] = false }
  for path, expected in pairs(cases) do H.equal(C.video.stores_rotation(path), expected, path) end
end)

H.finish()
