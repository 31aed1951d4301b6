-- Regenerates the committed fixtures in tests/host/fixtures/:
--
--   lua5.1 tests/host/make_fixtures.lua host_dir=BUILD/host out=tests/host/fixtures
--       scene.png, scene-map.png, blocks.jpg, grey.jpg (JPEGs need ffmpeg)
--   lua5.1 tests/host/make_fixtures.lua host_dir=BUILD/host out=tests/host/fixtures \
--       expected=1 tool=tools/kelvane-sketch module_dir=BUILD interpreter=lua5.1
--       also the expected drawings, made by the tool with the options that
--       tool_test.lua uses. Look at them before committing them.

local here = arg[0]:match("^(.*)/[^/]*$") or "."
package.path = here .. "/?.lua;" .. package.path
local H = require "harness"
local config = H.setup(arg)
local image = H.image
local out = assert(config.out, "out=FOLDER is required")

-- Colours as B, G, R, A, the byte order of the pixels.
local BACKGROUND = { 186, 200, 214, 255 }
local SCENE_W, SCENE_H = 96, 64

local function scene_pixel(x, y)
  if x >= 80 and y <= 11 then
    return BACKGROUND[1], BACKGROUND[2], BACKGROUND[3], 0      -- cut-out corner
  end
  if x <= 19 and y >= 56 then
    return BACKGROUND[1], BACKGROUND[2], BACKGROUND[3], 128    -- half transparent
  end
  if y >= 12 and y <= 14 and x >= 8 and x <= 60 then
    return 0, 0, 0, 255                                       -- black bar
  end
  local d = x - y
  if (d == -16 or d == -15) and y >= 24 and y <= 50 then
    return 20, 30, 40, 255                                    -- diagonal stroke
  end
  if x >= 44 and x <= 51 and y >= 30 and y <= 37 then
    return 60, 60, 60, 255                                    -- grey square
  end
  local dx, dy = x - 70, y - 40
  local r2 = dx * dx + dy * dy
  if r2 >= 144 and r2 <= 196 then
    return 90, 40, 30, 255                                    -- dark blue ring
  end
  return BACKGROUND[1], BACKGROUND[2], BACKGROUND[3], BACKGROUND[4]
end

local function save(img, name)
  assert(img:save_png(out .. "/" .. name))
  print("wrote " .. out .. "/" .. name)
end

local scene = assert(image.new(SCENE_W, SCENE_H))
for y = 0, SCENE_H - 1 do
  for x = 0, SCENE_W - 1 do scene:set(x, y, scene_pixel(x, y)) end
end
save(scene, "scene.png")

-- Full line length on the left, a third of it on the right (weight 288 of 765).
local map = assert(image.new(SCENE_W, SCENE_H))
for y = 0, SCENE_H - 1 do
  for x = 0, SCENE_W - 1 do
    if x < 48 then map:set(x, y, 255, 255, 255, 255) else map:set(x, y, 96, 96, 96, 255) end
  end
end
save(map, "scene-map.png")

-- JPEGs through ffmpeg's encoder at its best quality without chroma
-- subsampling, so flat blocks decode close to their colours.
local function jpeg(name, width, height, pix_fmt, out_fmt, bytes)
  local raw = os.tmpname()
  H.write_file(raw, bytes)
  local status, _, err = H.run(("ffmpeg -v error -y -f rawvideo -pix_fmt %s -video_size %dx%d -i %s "
    .. "-pix_fmt %s -q:v 1 -frames:v 1 %s"):format(pix_fmt, width, height, H.q(raw), out_fmt,
    H.q(out .. "/" .. name)))
  os.remove(raw)
  assert(status == 0, err)
  print("wrote " .. out .. "/" .. name)
end

-- 16 x 16, quadrants red, green / blue, orange (R, G, B order for ffmpeg).
local QUADRANTS = { { 255, 0, 0 }, { 0, 255, 0 }, { 0, 0, 255 }, { 200, 150, 50 } }
local rgb = {}
for y = 0, 15 do
  for x = 0, 15 do
    local c = QUADRANTS[(y < 8 and 0 or 2) + (x < 8 and 1 or 2)]
    rgb[#rgb + 1] = string.char(c[1], c[2], c[3])
  end
end
jpeg("blocks.jpg", 16, 16, "rgb24", "yuvj444p", table.concat(rgb))

-- 16 x 8 grey JPEG (one component): left half 40, right half 210.
local grey = {}
for _ = 0, 7 do
  for x = 0, 15 do grey[#grey + 1] = string.char(x < 8 and 40 or 210) end
end
jpeg("grey.jpg", 16, 8, "gray", "gray", table.concat(grey))

if config.expected then
  local cases = dofile(here .. "/tool_cases.lua")
  for _, case in ipairs(cases) do
    local args = { out .. "/scene.png", out .. "/" .. case.expected }
    for _, a in ipairs(case.options) do args[#args + 1] = a end
    local status, _, err = H.run(H.tool(args))
    assert(status == 0, err)
    print("wrote " .. out .. "/" .. case.expected)
  end
end
