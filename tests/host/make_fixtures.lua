-- Regenerates the committed fixtures in tests/host/fixtures/:
--
--   lua5.1 tests/host/make_fixtures.lua host_dir=BUILD/host out=tests/host/fixtures
--       scene.png, scene-map.png, blocks.jpg, grey.jpg (JPEGs need ffmpeg),
--       and the WebP, TIFF, 16-bit and oriented pictures (need ImageMagick's
--       convert and identify)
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

--------------------------------------------------------------------------
-- Other formats, encoded by ImageMagick: none of these files passes through
-- the module's own encoders.

local W = require "png_writer"

local function magick(command)
  local status, _, err = H.run(command)
  assert(status == 0, command .. ": " .. tostring(err))
end

local function identify(format, name)
  local status, text = H.run("identify -format " .. H.q(format) .. " " .. H.q(out .. "/" .. name))
  assert(status == 0, "identify " .. name)
  return text
end

-- pattern.png: 20 x 18, written by the tests' own PNG writer. Every pixel
-- differs from its neighbours, the bottom row runs through the alpha values
-- that rounding makes hard, and colour stays under zero alpha. At 20 x 18 a
-- TIFF of 16 x 16 tiles needs four of them, three cut at the edges.
local PATTERN_W, PATTERN_H = 20, 18
local BOTTOM_ALPHA = { 0, 1, 2, 64, 127, 128, 129, 200, 254, 255 }
local function pattern_rgba(x, y)
  local alpha = 255
  if y == PATTERN_H - 1 then alpha = BOTTOM_ALPHA[x % #BOTTOM_ALPHA + 1] end
  return (x * 13 + y * 3) % 256, (y * 14 + 5) % 256, (255 - x * 11 - y * 2) % 256, alpha
end
local pattern_rows = {}
for y = 0, PATTERN_H - 1 do
  local row = {}
  for x = 0, PATTERN_W - 1 do
    local r, g, b, a = pattern_rgba(x, y)
    row[#row + 1], row[#row + 2], row[#row + 3], row[#row + 4] = r, g, b, a
  end
  pattern_rows[y + 1] = row
end
H.write_file(out .. "/pattern.png",
  W.encode({ color_type = 6, bit_depth = 8, width = PATTERN_W, height = PATTERN_H, rows = pattern_rows }))
print("wrote " .. out .. "/pattern.png")

local pattern = H.q(out .. "/pattern.png")
local function from_pattern(name, options)
  magick("convert " .. pattern .. " " .. options .. " " .. H.q(out .. "/" .. name))
  print("wrote " .. out .. "/" .. name)
end

-- Lossless and exact: libwebp would otherwise change colour under alpha 0.
local WEBP_LOSSLESS = "-define webp:lossless=true -define webp:exact=true"
from_pattern("pattern.webp", WEBP_LOSSLESS)
from_pattern("pattern.tif", "-define tiff:alpha=unassociated -compress zip")
from_pattern("pattern-tiled.tif", "-define tiff:alpha=unassociated -define tiff:tile-geometry=16x16 -compress lzw")
-- -interlace plane writes PlanarConfiguration 2, one plane per sample, in
-- strips of five rows (identify does not show it; a tag dump does).
from_pattern("pattern-planes.tif",
  "-define tiff:alpha=unassociated -interlace plane -define tiff:rows-per-strip=5 -compress zip")
from_pattern("pattern-associated.tif", "-define tiff:alpha=associated -compress none")
assert(identify("%[tiff:alpha]", "pattern-associated.tif") == "associated", "alpha not associated")

-- The quadrant colours as a lossy WebP and as a palette TIFF (libtiff's
-- RGBA path).
local quadrants_raw = os.tmpname()
H.write_file(quadrants_raw, table.concat(rgb))
magick(("convert -size 16x16 -depth 8 rgb:%s -quality 90 %s"):format(H.q(quadrants_raw), H.q(out .. "/blocks.webp")))
magick(("convert -size 16x16 -depth 8 rgb:%s -type Palette -compress none %s"):format(H.q(quadrants_raw),
  H.q(out .. "/palette.tif")))
os.remove(quadrants_raw)
assert(identify("%[tiff:photometric]", "palette.tif") == "palette", "palette.tif has no palette")
print("wrote " .. out .. "/blocks.webp, palette.tif")

-- 16-bit samples, big-endian as ImageMagick reads them raw. Where the low
-- byte is large the rounded value and the high byte differ: 0x12FF is 19,
-- not 18; 0xFF00 is 254, not 255.
local WIDE_SAMPLES = { 0x0000, 0x0080, 0x12FF, 0x8100, 0x80FF, 0xFF00, 0xFE80, 0xFFFF }
local function be16(v) return string.char(math.floor(v / 256), v % 256) end
local wide_raw = os.tmpname()
local grey = {}
for _, v in ipairs(WIDE_SAMPLES) do grey[#grey + 1] = be16(v) end
H.write_file(wide_raw, table.concat(grey))
magick(("convert -size %dx1 -depth 16 -endian MSB gray:%s -compress zip %s"):format(#WIDE_SAMPLES,
  H.q(wide_raw), H.q(out .. "/grey16.tif")))
-- Two RGBA pixels from the same samples: R G B A of the first four, then the last four.
magick(("convert -size 2x1 -depth 16 -endian MSB rgba:%s -define tiff:alpha=unassociated -compress zip %s")
  :format(H.q(wide_raw), H.q(out .. "/rgba16.tif")))
os.remove(wide_raw)
assert(identify("%z", "grey16.tif") == "16" and identify("%z", "rgba16.tif") == "16", "not 16-bit")
print("wrote " .. out .. "/grey16.tif, rgba16.tif")

-- Oriented pictures. The pixels are stored as they are; only the tag says
-- how to turn them. TIFF keeps it in its Orientation tag; JPEG, PNG and
-- WebP in EXIF, which ImageMagick writes from a profile it is given and
-- fills with the -orient value. The seed is the smallest EXIF block: one
-- Orientation entry.
local ORIENTATIONS = { "TopLeft", "TopRight", "BottomRight", "BottomLeft",
                       "LeftTop", "RightTop", "RightBottom", "LeftBottom" }
local seed_exif = os.tmpname() .. ".app1"
H.write_file(seed_exif, "Exif\0\0MM\0\42\0\0\0\8\0\1\1\18\0\3\0\0\0\1\0\1\0\0\0\0\0\0")
local seed_jpeg = os.tmpname() .. ".jpg"
magick(("convert -size 8x8 xc:gray -profile APP1:%s %s"):format(H.q(seed_exif), H.q(seed_jpeg)))
os.remove(seed_exif)

-- JPEG: 3 x 2 blocks of 8 x 8 in six colours, so the turned blocks decode
-- the same whichever way they are stored.
local BLOCK_COLOURS = { { 200, 30, 30 }, { 30, 180, 40 }, { 40, 60, 210 },
                        { 230, 200, 40 }, { 20, 20, 20 }, { 240, 240, 240 } }
local blocks = {}
for y = 0, 15 do
  for x = 0, 23 do
    local c = BLOCK_COLOURS[math.floor(y / 8) * 3 + math.floor(x / 8) + 1]
    blocks[#blocks + 1] = string.char(c[1], c[2], c[3])
  end
end
local blocks_raw = os.tmpname()
H.write_file(blocks_raw, table.concat(blocks))
local function exif_orientation_in(name, value)
  -- ImageMagick writes the EXIF block big-endian: tag 0112, type 3, count 1.
  local data = H.read_file(out .. "/" .. name)
  assert(data:find("\1\18\0\3\0\0\0\1\0" .. string.char(value), 1, true), name .. ": orientation not written")
end
for value, name in ipairs(ORIENTATIONS) do
  local jpeg_name = ("orient-%d.jpg"):format(value)
  magick(("convert -size 24x16 -depth 8 rgb:%s -profile %s -orient %s -quality 95 -sampling-factor 1x1 %s")
    :format(H.q(blocks_raw), H.q(seed_jpeg), name, H.q(out .. "/" .. jpeg_name)))
  exif_orientation_in(jpeg_name, value)
  assert(identify("%[orientation]", jpeg_name) == name, jpeg_name .. ": orientation")
  local tiff_name = ("orient-%d.tif"):format(value)
  from_pattern(tiff_name, "-orient " .. name .. " -define tiff:alpha=unassociated -compress zip")
  assert(identify("%[orientation]", tiff_name) == name, tiff_name .. ": orientation")
end
os.remove(blocks_raw)
print("wrote " .. out .. "/orient-1.jpg .. orient-8.jpg, orient-1.tif .. orient-8.tif")
from_pattern("orient-6.png", "-profile " .. H.q(seed_jpeg) .. " -orient RightTop")
exif_orientation_in("orient-6.png", 6)
from_pattern("orient-7.webp", "-profile " .. H.q(seed_jpeg) .. " -orient RightBottom " .. WEBP_LOSSLESS)
exif_orientation_in("orient-7.webp", 7)
os.remove(seed_jpeg)

-- Two frames: an animation, which the loader refuses.
magick(("convert -size 4x4 xc:red xc:blue -loop 0 %s"):format(H.q(out .. "/animated.webp")))
assert(identify("%n ", "animated.webp") == "2 2 ", "animated.webp is not two frames")
print("wrote " .. out .. "/animated.webp")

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
