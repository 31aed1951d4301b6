-- The host image module: PNG colour types and bit depths, JPEG, WebP, TIFF,
-- orientation, saving in every format, the image object's calls and the
-- prefilter. Runs under the interpreter that
-- executes it (lua5.1 or luajit).

local here = arg[0]:match("^(.*)/[^/]*$") or "."
package.path = here .. "/?.lua;" .. package.path
local H = require "harness"
local config = H.setup(arg)
local image = H.image
local W = require "png_writer"
local fixtures = config.fixtures
local work = H.fresh_dir(config.work)

local function pixels_of(img)
  local w, h = img:size()
  local list = {}
  for y = 0, h - 1 do
    for x = 0, w - 1 do
      list[#list + 1] = table.concat({ img:get(x, y) }, ",")
    end
  end
  return table.concat(list, " ")
end

-- Expected pixels are written as B,G,R,A: blue first, as in memory.
local PNG_CASES = {
  { "grey 1-bit", { color_type = 0, bit_depth = 1, width = 4, rows = { { 0, 1, 1, 0 } } },
    "0,0,0,255 255,255,255,255 255,255,255,255 0,0,0,255" },
  { "grey 2-bit", { color_type = 0, bit_depth = 2, width = 4, rows = { { 0, 1, 2, 3 } } },
    "0,0,0,255 85,85,85,255 170,170,170,255 255,255,255,255" },
  { "grey 4-bit", { color_type = 0, bit_depth = 4, width = 3, rows = { { 0, 5, 15 } } },
    "0,0,0,255 85,85,85,255 255,255,255,255" },
  { "grey 8-bit", { color_type = 0, bit_depth = 8, width = 3, rows = { { 0, 77, 200 } } },
    "0,0,0,255 77,77,77,255 200,200,200,255" },
  -- 16-bit samples are rounded, (v * 255 + 32767) / 65535: 0x12FF gives
  -- 0x13, where its high byte would be 0x12.
  { "grey 16-bit", { color_type = 0, bit_depth = 16, width = 3, rows = { { 0x1234, 0x12FF, 0xABCD } } },
    "18,18,18,255 19,19,19,255 171,171,171,255" },
  { "grey 8-bit with a transparent grey", { color_type = 0, bit_depth = 8, width = 3,
      rows = { { 10, 77, 200 } }, trns = { 77 } },
    "10,10,10,255 77,77,77,0 200,200,200,255" },
  { "grey 16-bit with a transparent grey", { color_type = 0, bit_depth = 16, width = 2,
      rows = { { 0x0102, 0xFF00 } }, trns = { 0x0102 } },
    "1,1,1,0 254,254,254,255" },
  { "grey and alpha 8-bit", { color_type = 4, bit_depth = 8, width = 2, rows = { { 10, 20, 200, 255 } } },
    "10,10,10,20 200,200,200,255" },
  { "grey and alpha 16-bit", { color_type = 4, bit_depth = 16, width = 2,
      rows = { { 0x1100, 0x2200, 0xEEFF, 0xFFFF } } },
    "17,17,17,34 238,238,238,255" },
  { "RGB 8-bit", { color_type = 2, bit_depth = 8, width = 2, rows = { { 10, 20, 30, 200, 150, 100 } } },
    "30,20,10,255 100,150,200,255" },
  { "RGB 16-bit", { color_type = 2, bit_depth = 16, width = 1, rows = { { 0x0A99, 0x1499, 0x1E99 } } },
    "30,21,11,255" },
  { "RGB 8-bit with a transparent colour", { color_type = 2, bit_depth = 8, width = 2,
      rows = { { 10, 20, 30, 200, 150, 100 } }, trns = { 200, 150, 100 } },
    "30,20,10,255 100,150,200,0" },
  { "RGBA 8-bit", { color_type = 6, bit_depth = 8, width = 2, rows = { { 10, 20, 30, 40, 1, 2, 3, 255 } } },
    "30,20,10,40 3,2,1,255" },
  { "RGBA 16-bit", { color_type = 6, bit_depth = 16, width = 1, rows = { { 0x0AFF, 0x14FF, 0x1EFF, 0x28FF } } },
    "31,21,11,41" },
  { "palette 8-bit with alpha for some entries", { color_type = 3, bit_depth = 8, width = 4,
      palette = { { 255, 0, 0 }, { 0, 255, 0 }, { 0, 0, 255 }, { 10, 20, 30 } }, trns = { 128, 0 },
      rows = { { 0, 1, 2, 3 } } },
    "0,0,255,128 0,255,0,0 255,0,0,255 30,20,10,255" },
  { "palette 1-bit", { color_type = 3, bit_depth = 1, width = 3,
      palette = { { 0, 0, 0 }, { 250, 240, 230 } }, rows = { { 1, 0, 1 } } },
    "230,240,250,255 0,0,0,255 230,240,250,255" },
  { "palette 4-bit", { color_type = 3, bit_depth = 4, width = 2,
      palette = { { 1, 2, 3 }, { 4, 5, 6 }, { 7, 8, 9 }, { 10, 11, 12 }, { 13, 14, 15 }, { 16, 17, 18 } },
      rows = { { 5, 2 } } },
    "18,17,16,255 9,8,7,255" },
  -- Rows come out top row first, columns left to right.
  { "RGB 8-bit, two rows", { color_type = 2, bit_depth = 8, width = 2,
      rows = { { 1, 2, 3, 4, 5, 6 }, { 7, 8, 9, 10, 11, 12 } } },
    "3,2,1,255 6,5,4,255 9,8,7,255 12,11,10,255" },
}

for _, case in ipairs(PNG_CASES) do
  local name, desc, expected = case[1], case[2], case[3]
  H.case("PNG " .. name, function()
    desc.height = #desc.rows
    local path = work .. "/" .. name:gsub("[^%w]+", "-") .. ".png"
    H.write_file(path, W.encode(desc))
    local img = H.load(path)
    H.equal(img:width(), desc.width, "width")
    H.equal(img:height(), desc.height, "height")
    H.equal(pixels_of(img), expected, "pixels")
  end)
end

-- Quadrant centres of blocks.*: red, green / blue, orange (200, 150, 50), as B, G, R.
local QUADRANT_CENTRES = { { 4, 4, 0, 0, 255 }, { 12, 4, 0, 255, 0 }, { 4, 12, 255, 0, 0 }, { 12, 12, 50, 150, 200 } }

for _, name in ipairs({ "blocks.jpg", "blocks.webp" }) do
  H.case("lossy " .. name .. ": colour blocks come out blue, green, red, alpha", function()
    local img = H.load(fixtures .. "/" .. name)
    H.equal(img:width() .. "x" .. img:height(), "16x16", "size")
    for _, e in ipairs(QUADRANT_CENTRES) do
      local got = { img:get(e[1], e[2]) }
      for c = 1, 3 do
        H.check(math.abs(got[c] - e[c + 2]) <= 8,
          ("(%d, %d) channel %d: got %d, expected about %d"):format(e[1], e[2], c, got[c], e[c + 2]))
      end
      H.equal(got[4], 255, "alpha")
    end
  end)
end

H.case("greyscale JPEG gives equal colour bytes and opaque alpha", function()
  local img = H.load(fixtures .. "/grey.jpg")
  for _, e in ipairs({ { 3, 4, 40 }, { 12, 4, 210 } }) do
    local b, g, r, a = img:get(e[1], e[2])
    H.check(b == g and g == r, "colour bytes differ")
    H.check(math.abs(b - e[3]) <= 3, ("got %d, expected about %d"):format(b, e[3]))
    H.equal(a, 255, "alpha")
  end
end)

-- Damaged or foreign data: nil and a message, never a Lua error.
local signature = string.char(0x89) .. "PNG\r\n" .. string.char(0x1a) .. "\n"
local good_png = W.encode({ color_type = 2, bit_depth = 8, width = 1, height = 1, rows = { { 1, 2, 3 } } })
local ihdr_start = #signature + 1
local function with_byte(data, position, value)
  return data:sub(1, position - 1) .. string.char(value) .. data:sub(position + 1)
end
local jpeg = H.read_file(fixtures .. "/blocks.jpg")
local webp = H.read_file(fixtures .. "/pattern.webp")
local tiff = H.read_file(fixtures .. "/pattern.tif")
local BAD_DATA = {
  { "empty data", "", "empty file" },
  { "a BMP", "BM" .. string.rep("\0", 60), "not a PNG, JPEG, WebP, TIFF or GIF file" },
  { "a GIF header then zeros", "GIF89a" .. string.rep("\0", 30), "corrupt or truncated GIF" },
  { "a GIF cut in its frame", "GIF89a\2\0\2\0\128\0\0" .. string.rep("\255", 6) .. ",\0\0\0\0\2\0\2\0\0\2\2",
    "corrupt or truncated GIF" },
  { "PNG signature only", signature, "truncated PNG" },
  { "PNG without its end chunk", good_png:sub(1, #good_png - 12), "truncated PNG" },
  { "PNG header checksum wrong", with_byte(good_png, ihdr_start + 21, (good_png:byte(ihdr_start + 21) + 1) % 256),
    "corrupt PNG" },
  { "PNG of width 0", signature .. W.chunk("IHDR", string.rep("\0", 4) .. "\0\0\0\1\8\2\0\0\0"), "corrupt PNG" },
  { "PNG bit depth 3", signature .. W.chunk("IHDR", "\0\0\0\1\0\0\0\1\3\0\0\0\0"), "corrupt PNG" },
  { "JPEG cut after its header", jpeg:sub(1, 150), "JPEG" },
  { "JPEG start marker then noise", jpeg:sub(1, 3) .. string.rep("\7", 64), "corrupt JPEG" },
  { "WebP cut short", webp:sub(1, 60), "truncated WebP" },
  { "WebP header then noise", "RIFF\100\0\0\0WEBPVP8 " .. string.rep("\7", 90), "corrupt WebP" },
  { "an animated WebP", H.read_file(fixtures .. "/animated.webp"), "animated WebP" },
  { "TIFF header only", "II*\0\8\0\0\0", "corrupt TIFF" },
  { "big-endian TIFF header then noise", "MM\0*\0\0\0\8" .. string.rep("\1", 40), "corrupt TIFF" },
  { "TIFF cut short", tiff:sub(1, #tiff - 100), "corrupt TIFF" },
}
for _, case in ipairs(BAD_DATA) do
  H.case("refuses " .. case[1], function()
    local ok, img, message = pcall(image.decode, case[2], "sample")
    H.check(ok, "raised a Lua error: " .. tostring(img))
    H.equal(img, nil, "image")
    H.check(type(message) == "string" and message:sub(1, 8) == "sample: "
      and message:find(case[3], 9, true) and not message:find("\n"), "message: " .. tostring(message))
  end)
end

H.case("load of a missing file names it", function()
  local img, message = image.load(work .. "/absent.png")
  H.equal(img, nil, "image")
  H.equal(message, work .. "/absent.png: No such file or directory", "message")
end)

H.case("save_png writes RGBA 8-bit that reloads byte for byte", function()
  local img = assert(image.new(5, 3))
  for y = 0, 2 do
    for x = 0, 4 do img:set(x, y, 10 * x + y, 100 + x, 200 - y, 50 * y + x) end
  end
  local path = work .. "/roundtrip.png"
  H.equal(img:save_png(path), true, "save result")
  local data = H.read_file(path)
  H.equal(data:byte(25), 8, "bit depth")
  H.equal(data:byte(26), 6, "colour type (RGBA)")
  local back = H.load(path)
  H.check(H.image_difference(img, back) == nil, "reloaded pixels differ")
  if config.ffmpeg then
    -- A decoder of its own reads the file as R, G, B, A.
    local status, out = H.run(H.q(config.ffmpeg) .. " -v error -i " .. H.q(path) .. " -f rawvideo -pix_fmt rgba -")
    H.equal(status, 0, "ffmpeg status")
    local b, g, r, a = img:get(3, 2)
    local offset = (2 * 5 + 3) * 4
    H.equal(table.concat({ out:byte(offset + 1, offset + 4) }, ","), table.concat({ r, g, b, a }, ","),
      "pixel (3, 2) as ffmpeg reads it")
  end
end)

H.case("save_png failures: nil and a message, nothing left behind", function()
  local img = assert(image.new(2, 2, 0xFF000000))
  local folder = H.fresh_dir(work .. "/save-fail")
  for _, target in ipairs({ folder .. "/missing/x.png", folder }) do
    local ok, message = img:save_png(target)
    H.equal(ok, nil, "result for " .. target)
    H.check(type(message) == "string" and message:find(target .. ": ", 1, true), "message: " .. tostring(message))
  end
  local empty = assert(image.new(0, 0))
  H.equal((empty:save_png(folder .. "/empty.png")), nil, "saving an empty image")
  H.equal(table.concat(H.list_dir(folder), " "), "", "files left behind")
end)

--------------------------------------------------------------------------
-- WebP, TIFF, 16 bits, orientation: fixtures that ImageMagick encoded
-- (make_fixtures.lua), checked against pattern.png, which the tests' own
-- PNG writer made and the PNG cases above vouch for.

-- An image as a grid of "b,g,r,a" strings, row by row.
local function grid_of(img)
  local w, h = img:size()
  local px = {}
  for y = 0, h - 1 do
    for x = 0, w - 1 do px[y * w + x + 1] = { img:get(x, y) } end
  end
  return { w = w, h = h, px = px }
end

-- nil when the grids match, else the first difference. `allowed(c, want)`
-- gives the tolerance of channel c (1 blue .. 4 alpha) of expected pixel
-- want, or nil to skip the channel; exact when absent.
local function grid_difference(got, want, allowed)
  if got.w ~= want.w or got.h ~= want.h then
    return ("size %dx%d, expected %dx%d"):format(got.w, got.h, want.w, want.h)
  end
  for i = 1, #want.px do
    local p, q = got.px[i], want.px[i]
    for c = 1, 4 do
      local tolerance = 0
      if allowed then tolerance = allowed(c, q) end
      if tolerance and math.abs(p[c] - q[c]) > tolerance then
        local x, y = (i - 1) % want.w, math.floor((i - 1) / want.w)
        return ("(%d, %d): BGRA %s, expected %s"):format(x, y, table.concat(p, ","), table.concat(q, ","))
      end
    end
  end
  return nil
end

-- Quarter turn clockwise, left-right mirror, top-bottom flip.
local function turn(g)
  local out = { w = g.h, h = g.w, px = {} }
  for y = 0, out.h - 1 do
    for x = 0, out.w - 1 do out.px[y * out.w + x + 1] = g.px[(g.h - 1 - x) * g.w + y + 1] end
  end
  return out
end
local function mirror(g)
  local out = { w = g.w, h = g.h, px = {} }
  for y = 0, g.h - 1 do
    for x = 0, g.w - 1 do out.px[y * g.w + x + 1] = g.px[y * g.w + (g.w - 1 - x) + 1] end
  end
  return out
end
local function flip(g)
  local out = { w = g.w, h = g.h, px = {} }
  for y = 0, g.h - 1 do
    for x = 0, g.w - 1 do out.px[y * g.w + x + 1] = g.px[(g.h - 1 - y) * g.w + x + 1] end
  end
  return out
end
-- What turns stored pixels upright, for each EXIF / TIFF orientation value:
-- 2 mirrored, 3 upside down, 4 flipped, 5 transposed, 6 needs a quarter turn
-- clockwise, 7 transversed, 8 a quarter turn counter-clockwise.
local UPRIGHT = {
  {}, { mirror }, { turn, turn }, { flip }, { turn, mirror }, { turn }, { turn, flip }, { turn, turn, turn },
}
local function upright(g, orientation)
  for _, step in ipairs(UPRIGHT[orientation]) do g = step(g) end
  return g
end

-- ImageMagick as an independent reader: the picture as "b,g,r,a" grid, or
-- nil when convert is not installed.
local has_magick = H.run("command -v convert && command -v identify") == 0
local function magick_grid(path, extra)
  local status, data, err = H.run("convert " .. H.q(path) .. " " .. (extra or "") .. " -depth 8 rgba:-")
  H.check(status == 0, "convert failed: " .. tostring(err))
  local status2, size = H.run("convert " .. H.q(path) .. " " .. (extra or "") .. " -format '%w %h' info:")
  H.check(status2 == 0, "convert info failed")
  local w, h = size:match("^(%d+) (%d+)")
  w, h = tonumber(w), tonumber(h)
  H.equal(#data, w * h * 4, "bytes from convert")
  local px = {}
  for i = 1, w * h do
    local r, g, b, a = data:byte(4 * i - 3, 4 * i)
    px[i] = { b, g, r, a }
  end
  return { w = w, h = h, px = px }
end
local function magick_says(format, path)
  local status, text = H.run("identify -format " .. H.q(format) .. " " .. H.q(path))
  H.equal(status, 0, "identify status")
  return text
end

local pattern = grid_of(H.load(fixtures .. "/pattern.png"))

-- Associated alpha is stored as colour * alpha / 255, rounded; undoing it
-- can be off by up to 255 / (2 alpha). Colour under alpha 0 is lost.
local function associated_tolerance(c, want)
  if c == 4 then return 0 end
  if want[4] == 0 then return nil end
  return math.floor(255 / (2 * want[4])) + 1
end

-- ImageMagick's WebP encoder changes the colour under alpha 0 (the
-- module's own keeps it, see the savers below).
local function visible_tolerance(c, want)
  if c < 4 and want[4] == 0 then return nil end
  return 0
end

local PATTERN_FILES = {
  { "lossless WebP", "pattern.webp", visible_tolerance },
  { "TIFF in deflate strips", "pattern.tif" },
  { "TIFF in LZW tiles cut at the edges", "pattern-tiled.tif" },
  { "TIFF with a plane per sample", "pattern-planes.tif" },
  { "TIFF with associated alpha", "pattern-associated.tif", associated_tolerance },
}
for _, case in ipairs(PATTERN_FILES) do
  H.case(case[1] .. " decodes to the pattern's pixels", function()
    local difference = grid_difference(grid_of(H.load(fixtures .. "/" .. case[2])), pattern, case[3])
    H.check(difference == nil, difference)
  end)
end

H.case("palette TIFF (libtiff's RGBA path) gives the palette colours exactly", function()
  local img = H.load(fixtures .. "/palette.tif")
  H.equal(img:width() .. "x" .. img:height(), "16x16", "size")
  for y = 0, 15 do
    for x = 0, 15 do
      local e = QUADRANT_CENTRES[(y < 8 and 0 or 2) + (x < 8 and 1 or 2)]
      H.equal(table.concat({ img:get(x, y) }, ","), e[3] .. "," .. e[4] .. "," .. e[5] .. ",255",
        ("(%d, %d)"):format(x, y))
    end
  end
end)

-- The samples make_fixtures.lua stored in grey16.tif and rgba16.tif.
local WIDE_SAMPLES = { 0x0000, 0x0080, 0x12FF, 0x8100, 0x80FF, 0xFF00, 0xFE80, 0xFFFF }
local function rounded(v) return math.floor((v * 255 + 32767) / 65535) end

H.case("16-bit PNG and TIFF samples are rounded to 8 bits, not cut to the high byte", function()
  local differ = 0
  for _, v in ipairs(WIDE_SAMPLES) do
    if rounded(v) ~= math.floor(v / 256) then differ = differ + 1 end
  end
  H.check(differ >= 3, "the samples do not tell rounding from the high byte")
  local n = #WIDE_SAMPLES
  local grey_png = work .. "/grey16.png"
  H.write_file(grey_png, W.encode({ color_type = 0, bit_depth = 16, width = n, height = 1, rows = { WIDE_SAMPLES } }))
  local rgba_png = work .. "/rgba16.png"
  H.write_file(rgba_png, W.encode({ color_type = 6, bit_depth = 16, width = 2, height = 1, rows = { WIDE_SAMPLES } }))
  for _, path in ipairs({ grey_png, fixtures .. "/grey16.tif" }) do
    local img = H.load(path)
    for x = 0, n - 1 do
      local v = rounded(WIDE_SAMPLES[x + 1])
      H.equal(table.concat({ img:get(x, 0) }, ","), table.concat({ v, v, v, 255 }, ","), path .. " x " .. x)
    end
  end
  for _, path in ipairs({ rgba_png, fixtures .. "/rgba16.tif" }) do
    local img = H.load(path)
    for x = 0, 1 do
      local s = {}
      for c = 1, 4 do s[c] = rounded(WIDE_SAMPLES[4 * x + c]) end
      H.equal(table.concat({ img:get(x, 0) }, ","), table.concat({ s[3], s[2], s[1], s[4] }, ","), path .. " x " .. x)
    end
  end
end)

H.case("TIFF orientations 1 to 8 come out upright, moving pixels exactly", function()
  for orientation = 1, 8 do
    local path = fixtures .. "/orient-" .. orientation .. ".tif"
    local got = grid_of(H.load(path))
    local difference = grid_difference(got, upright(pattern, orientation))
    H.check(difference == nil, "orientation " .. orientation .. ": " .. tostring(difference))
    if has_magick then
      difference = grid_difference(got, magick_grid(path, "-auto-orient"))
      H.check(difference == nil, "orientation " .. orientation .. " against ImageMagick: " .. tostring(difference))
    end
  end
end)

H.case("JPEG EXIF orientations 1 to 8 come out upright", function()
  -- The eight files differ only in their EXIF block, so the stored pixels
  -- are those of orientation 1.
  local stored = grid_of(H.load(fixtures .. "/orient-1.jpg"))
  for orientation = 1, 8 do
    local path = fixtures .. "/orient-" .. orientation .. ".jpg"
    local got = grid_of(H.load(path))
    local difference = grid_difference(got, upright(stored, orientation))
    H.check(difference == nil, "orientation " .. orientation .. ": " .. tostring(difference))
    if has_magick then
      difference = grid_difference(got, magick_grid(path, "-auto-orient"), function() return 2 end)
      H.check(difference == nil, "orientation " .. orientation .. " against ImageMagick: " .. tostring(difference))
    end
  end
end)

H.case("PNG eXIf and WebP EXIF orientations are applied", function()
  for _, case in ipairs({ { "orient-6.png", 6 }, { "orient-7.webp", 7, visible_tolerance } }) do
    local difference = grid_difference(grid_of(H.load(fixtures .. "/" .. case[1])), upright(pattern, case[2]),
      case[3])
    H.check(difference == nil, case[1] .. ": " .. tostring(difference))
  end
end)

--------------------------------------------------------------------------
-- Saving in every format.

local pattern_image = H.load(fixtures .. "/pattern.png")

-- 4 x 2 blocks of 8 x 8, flat so that lossy encoders keep them: colour and
-- alpha per block (B, G, R, A).
local BLOCKS = {
  { 30, 60, 200, 255 }, { 200, 90, 20, 0 }, { 10, 200, 40, 128 }, { 250, 250, 250, 64 },
  { 0, 0, 0, 255 }, { 100, 150, 200, 200 }, { 60, 60, 60, 1 }, { 255, 0, 255, 254 },
}
local function block_of(x, y) return BLOCKS[math.floor(y / 8) * 4 + math.floor(x / 8) + 1] end
local block_image = assert(image.new(32, 16))
for y = 0, 15 do
  for x = 0, 31 do block_image:set(x, y, unpack(block_of(x, y))) end
end
-- Block centres only: lossy coding smears across block edges.
local function centres_within(got, want_of, tolerance, alpha_tolerance)
  for y = 3, 15, 8 do
    for x = 3, 31, 8 do
      local p, q = got.px[y * got.w + x + 1], want_of(x, y)
      for c = 1, 4 do
        local allowed = c == 4 and alpha_tolerance or tolerance
        H.check(math.abs(p[c] - q[c]) <= allowed, ("(%d, %d) channel %d: got %d, expected %d"):format(
          x, y, c, p[c], q[c]))
      end
    end
  end
end

-- Straight alpha over an opaque background, rounded (BGRA, background 0xRRGGBB).
local BACKGROUND = 0x336699
local function flattened(px)
  local bg = { BACKGROUND % 256, math.floor(BACKGROUND / 256) % 256, math.floor(BACKGROUND / 65536) }
  local out = {}
  for c = 1, 3 do out[c] = math.floor((px[c] * px[4] + bg[c] * (255 - px[4]) + 127) / 255) end
  out[4] = 255
  return out
end

-- Each saver, read back by the module and, where installed, by ImageMagick.
-- exact: lossless round trip; otherwise block centres within the tolerance.
local SAVE_CASES = {
  { "PNG", "saved.png", {}, kind = "PNG", exact = true },
  { "PNG, capitals, compression 9", "SAVED9.PNG", { compression = 9 }, kind = "PNG", exact = true },
  { "lossless WebP", "saved.webp", {}, kind = "WEBP", exact = true, chunk = "VP8L" },
  { "lossy WebP", "lossy.webp", { quality = 90 }, kind = "WEBP", tolerance = 12, alpha_tolerance = 0, chunk = "VP8 " },
  { "TIFF", "saved.tif", {}, kind = "TIFF", exact = true, compression = "Zip" },
  { "uncompressed TIFF", "saved0.tiff", { compression = 0 }, kind = "TIFF", exact = true, compression = "None" },
  { "JPEG, flattened", "saved.jpg", { quality = 100, background = BACKGROUND }, kind = "JPEG", tolerance = 3,
    flatten = true },
}
for _, case in ipairs(SAVE_CASES) do
  H.case("save " .. case[1] .. " round-trips", function()
    local source = case.exact and pattern_image or block_image
    local path = work .. "/" .. case[2]
    local ok, flat = source:save(path, case[3])
    H.equal(ok, true, "save result")
    H.equal(flat, case.flatten == true, "flattened")
    local want = grid_of(source)
    local want_of = function(x, y)
      local px = want.px[y * want.w + x + 1]
      return case.flatten and flattened(px) or px
    end
    local readers = { { "module", grid_of(H.load(path)) } }
    if has_magick then
      readers[2] = { "ImageMagick", magick_grid(path) }
      H.equal(magick_says("%m", path), case.kind, "format")
      if case.compression then H.equal(magick_says("%C", path), case.compression, "TIFF compression") end
    end
    for _, reader in ipairs(readers) do
      local got = reader[2]
      if case.exact then
        local difference = grid_difference(got, want)
        H.check(difference == nil, reader[1] .. ": " .. tostring(difference))
      else
        H.equal(got.w .. "x" .. got.h, want.w .. "x" .. want.h, reader[1] .. " size")
        centres_within(got, want_of, case.tolerance, case.alpha_tolerance or 0)
      end
    end
    if case.chunk then
      H.check(H.read_file(path):find(case.chunk, 1, true), "no " .. case.chunk .. " chunk")
    end
  end)
end

H.case("compression and quality change what is written", function()
  local function size_of(name, options)
    H.equal((block_image:save(work .. "/" .. name, options)), true, name)
    return #H.read_file(work .. "/" .. name)
  end
  -- Level 0 stores the pixels: at least their 32 * 16 * 4 bytes.
  local png0, png9 = size_of("level0.png", { compression = 0 }), size_of("level9.png", { compression = 9 })
  H.check(png0 >= 32 * 16 * 4 and png9 < png0 / 4, ("PNG sizes %d (0) and %d (9)"):format(png0, png9))
  local tif0, tif9 = size_of("level0.tif", { compression = 0 }), size_of("level9.tif", { compression = 9 })
  H.check(tif0 >= 32 * 16 * 4 and tif9 < tif0 / 4, ("TIFF sizes %d (0) and %d (9)"):format(tif0, tif9))
  local low, high = size_of("q5.jpg", { quality = 5 }), size_of("q100.jpg", { quality = 100 })
  H.check(low < high, ("JPEG sizes %d (quality 5) and %d (quality 100)"):format(low, high))
  -- An opaque picture loses nothing in a JPEG.
  local opaque = assert(image.new(8, 8, 0xFF204060))
  local ok, flat = opaque:save(work .. "/opaque.jpg")
  H.check(ok == true and flat == false, "opaque JPEG: " .. tostring(ok) .. ", " .. tostring(flat))
end)

-- The extension picks the format, ignoring case; other names are refused.
local SUPPORTED = ".png, .jpg, .jpeg, .webp, .tif or .tiff"
local FORMAT_NAMES = {
  { "a.png", "png" }, { "x.d/b.JPG", "jpeg" }, { "c.jpeg", "jpeg" }, { "d.WebP", "webp" },
  { "e.tif", "tiff" }, { "f.TIFF", "tiff" },
  { "g.gif", nil, "unknown output extension '.gif'" }, { "h.png.bak", nil, "unknown output extension '.bak'" },
  { "folder.png/plain", nil, "no extension" }, { "plain", nil, "no extension" },
}
H.case("output_format and save follow the extension; others are refused and nothing is written", function()
  local folder = H.fresh_dir(work .. "/extensions")
  assert(image.make_directory(folder .. "/folder.png"))
  for _, case in ipairs(FORMAT_NAMES) do
    local format, message = image.output_format(case[1])
    if case[2] then
      H.equal(format, case[2], case[1])
    else
      H.equal(format, nil, case[1])
      H.check(message:sub(1, #case[1] + 2) == case[1] .. ": " and message:find(case[3], 1, true)
        and message:find(SUPPORTED, 1, true), case[1] .. ": " .. tostring(message))
      local target = folder .. "/" .. case[1]
      local ok, save_message = pattern_image:save(target)
      H.equal(ok, nil, "save " .. target)
      H.check(save_message:find(case[3], 1, true), "save message: " .. tostring(save_message))
    end
  end
  H.equal(table.concat(H.list_dir(folder), " "), "folder.png", "files written")
  H.equal(#H.list_dir(folder .. "/folder.png"), 0, "files written in folder.png")
end)

H.case("failing saves in every format leave nothing behind", function()
  local folder = H.fresh_dir(work .. "/save-fail-all")
  local wide_jpeg = assert(image.new(65501, 1, 0xFF000000))
  local wide_webp = assert(image.new(16384, 1, 0xFF000000))
  local FAILURES = {
    { pattern_image, "/missing/x.png", "No such file or directory" },
    { pattern_image, "/missing/x.jpg", "No such file or directory" },
    { pattern_image, "/missing/x.webp", "No such file or directory" },
    { pattern_image, "/missing/x.tif", "No such file or directory" },
    { wide_jpeg, "/wide.jpg", "at most 65500 pixels" },
    { wide_webp, "/wide.webp", "at most 16383 pixels" },
  }
  -- A folder where the file should go: the rename fails after the writing.
  for _, ext in ipairs({ "png", "jpg", "webp", "tif" }) do
    assert(image.make_directory(folder .. "/taken." .. ext))
    FAILURES[#FAILURES + 1] = { pattern_image, "/taken." .. ext, "directory" }
  end
  for _, case in ipairs(FAILURES) do
    local target = folder .. case[2]
    local ok, message = case[1]:save(target)
    H.equal(ok, nil, "result for " .. target)
    H.check(type(message) == "string" and message:find(target .. ": ", 1, true) and message:find(case[3], 1, true),
      "message: " .. tostring(message))
  end
  H.equal(table.concat(H.list_dir(folder), " "), "taken.jpg taken.png taken.tif taken.webp", "files left behind")
  for _, ext in ipairs({ "png", "jpg", "webp", "tif" }) do
    H.equal(#H.list_dir(folder .. "/taken." .. ext), 0, "files inside taken." .. ext)
  end
end)

H.case("save options that are not 1..100, 0..9, 0xRRGGBB or known are script mistakes", function()
  local BAD_OPTIONS = {
    { quality = 0 }, { quality = 101 }, { quality = 2.5 }, { quality = "90" }, { compression = -1 },
    { compression = 10 }, { background = -1 }, { background = 0x1000000 }, { qualty = 90 }, { 90 }, "fast",
  }
  for i, options in ipairs(BAD_OPTIONS) do
    local ok = pcall(pattern_image.save, pattern_image, work .. "/options.png", options)
    H.check(not ok, "options case " .. i .. " was accepted")
  end
  H.check(not H.exists(work .. "/options.png"), "a file was written")
end)

H.case("new, from_bytes, bytes, get and set agree on the byte order", function()
  local img = assert(image.new(2, 1, 0x80112233))
  H.equal(table.concat({ img:get(1, 0) }, ","), "51,34,17,128", "fill 0xAARRGGBB as B,G,R,A")
  img:set(0, 0, 1, 2, 3, 4)
  H.equal(img:bytes(), "\1\2\3\4\51\34\17\128", "bytes")
  local raw = assert(image.from_bytes("\9\8\7\6\5\4\3\2", 1, 2))
  H.equal(table.concat({ raw:get(0, 1) }, ","), "5,4,3,2", "from_bytes second row")
  local none, message = image.from_bytes("\1\2\3", 1, 1)
  H.check(none == nil and message:find("3 bytes given", 1, true), "short from_bytes: " .. tostring(message))
  none, message = image.new(100000, 100000)
  H.check(none == nil and message == "image too large", "huge image: " .. tostring(message))
  none, message = image.new(-1, 5)
  H.check(none == nil and type(message) == "string", "negative size")
end)

H.case("copy is independent; pointer is stable light userdata; free ends use", function()
  local img = assert(image.new(3, 3, 0xFF102030))
  local copy = assert(img:copy())
  copy:set(1, 1, 0, 0, 0, 0)
  H.equal(table.concat({ img:get(1, 1) }, ","), "48,32,16,255", "original after changing the copy")
  H.equal(type(img:pointer()), "userdata", "pointer type")
  H.check(img:pointer() == img:pointer(), "pointer changes between calls")
  H.check(img:pointer() ~= copy:pointer(), "copy shares the pixels")
  copy:free()
  H.equal(copy:width(), 0, "width after free")
  H.check(not pcall(copy.pointer, copy), "pointer of a freed image")
  H.check(not pcall(copy.bytes, copy), "bytes of a freed image")
end)

-- An image with one bright pixel at (cx, cy) on black, alpha 255 throughout.
local function impulse(width, height, cx, cy, b, g, r)
  local img = assert(image.new(width, height, 0xFF000000))
  img:set(cx, cy, b, g, r, 255)
  return img
end

H.case("blur keeps flat images flat and radius 0 changes nothing", function()
  for _, radius in ipairs({ 1, 4, 30 }) do
    local flat = assert(image.new(40, 7, 0x80C86432))
    local before = flat:bytes()
    assert(flat:blur(radius))
    H.check(flat:bytes() == before, "radius " .. radius .. " changed a flat image")
  end
  local img = impulse(9, 9, 4, 4, 255, 128, 7)
  local before = img:bytes()
  assert(img:blur(0))
  H.check(img:bytes() == before, "radius 0 changed the image")
end)

H.case("blur spreads a point symmetrically within its radius, channel by channel", function()
  local radius = 3
  local img = assert(impulse(21, 21, 10, 10, 255, 0, 0):blur(radius))
  local total = 0
  for y = 0, 20 do
    for x = 0, 20 do
      local b, g, r, a = img:get(x, y)
      H.equal(g + r, 0, "green and red stay 0")
      H.equal(a, 255, "alpha stays 255")
      total = total + b
      if math.abs(x - 10) > radius or math.abs(y - 10) > radius then
        H.equal(b, 0, ("beyond the radius at (%d, %d)"):format(x, y))
      end
      H.equal(b, (img:get(20 - x, y)), "left-right symmetry")
      H.equal(b, (img:get(y, x)), "diagonal symmetry")
    end
  end
  local centre = img:get(10, 10)
  H.check(centre > (img:get(11, 10)) and (img:get(11, 10)) > (img:get(12, 10)), "falls off from the centre")
  -- Rounding may lose or gain a little of the point's 255.
  H.check(math.abs(total - 255) <= 25, "total brightness " .. total)
end)

H.case("maximum fills the square around a point and clips at the border", function()
  local img = assert(impulse(9, 7, 4, 3, 200, 0, 0):maximum(2))
  local corner = assert(impulse(5, 5, 0, 0, 0, 90, 0):maximum(1))
  for y = 0, 6 do
    for x = 0, 8 do
      local inside = math.abs(x - 4) <= 2 and math.abs(y - 3) <= 2
      H.equal((img:get(x, y)), inside and 200 or 0, ("(%d, %d)"):format(x, y))
    end
  end
  for y = 0, 4 do
    for x = 0, 4 do
      local _, g = corner:get(x, y)
      H.equal(g, (x <= 1 and y <= 1) and 90 or 0, ("corner case (%d, %d)"):format(x, y))
    end
  end
  -- Each channel takes its own maximum.
  local two = assert(image.new(2, 1, 0xFF000000))
  two:set(0, 0, 10, 200, 30, 255)
  two:set(1, 0, 100, 20, 30, 40)
  assert(two:maximum(1))
  H.equal(table.concat({ two:get(0, 0) }, ","), "100,200,30,255", "per-channel maximum")
end)

-- CMYK JPEGs against ImageMagick's own reading, which converts without a
-- profile as the module does: R = (255 - C)(255 - K) / 255 and so on. Both
-- decode through libjpeg; the two conversions round differently, so each
-- channel may differ by 2.
local C = require "crafted_files"
local CMYK_TOLERANCE = function() return 2 end
-- The Adobe transform byte of a JPEG's APP14 segment, or nil without one.
local function adobe_transform(data)
  local at = data:find("\255\238..Adobe")
  return at and data:byte(at + 15)
end
-- Blocks of four stored samples each, for the crafted files.
local CMYK_BLOCKS = {
  { 0, 0, 0, 0 }, { 255, 0, 0, 0 }, { 0, 255, 0, 0 }, { 0, 0, 255, 0 }, { 0, 0, 0, 255 },
  { 40, 120, 200, 30 }, { 250, 10, 128, 200 }, { 255, 255, 255, 255 },
}
if has_magick then
  H.case("a YCCK JPEG (Adobe, inverted) matches ImageMagick's conversion", function()
    local path = work .. "/ycck.jpg"
    H.sh("convert " .. H.q(fixtures .. "/pattern.png") .. " -alpha off -colorspace CMYK -quality 95 " .. H.q(path))
    H.equal(adobe_transform(H.read_file(path)), 2, "the fixture's Adobe transform (2 is YCCK)")
    local got = grid_of(H.load(path))
    local difference = grid_difference(got, magick_grid(path, "-colorspace sRGB -alpha opaque"), CMYK_TOLERANCE)
    H.check(difference == nil, tostring(difference))
    -- And it is the photo, not its negative: close to the original on average
    -- (JPEG's loss is largest at the pattern's sharp edges).
    local total = 0
    for i, p in ipairs(got.px) do
      for c = 1, 3 do total = total + math.abs(p[c] - pattern.px[i][c]) end
    end
    local mean = total / (3 * #got.px)
    H.check(mean < 8, "mean difference from the original " .. mean)
  end)

  H.case("a plain CMYK JPEG with Adobe's marker is read inverted, as ImageMagick does", function()
    local path = work .. "/cmyk-adobe.jpg"
    H.write_file(path, C.jpeg_flat_cmyk(CMYK_BLOCKS, true))
    H.equal(adobe_transform(H.read_file(path)), 0, "the fixture's Adobe transform (0 is none)")
    local difference = grid_difference(grid_of(H.load(path)), magick_grid(path, "-colorspace sRGB -alpha opaque"),
      CMYK_TOLERANCE)
    H.check(difference == nil, tostring(difference))
  end)

  -- Without the marker, samples are ink amounts as stored. ImageMagick takes
  -- every CMYK JPEG as inverted, so the reference is its reading of the
  -- complemented samples with the marker: the same inks.
  H.case("a CMYK JPEG without Adobe's marker is read as stored ink", function()
    local plain, inverted = work .. "/cmyk-plain.jpg", work .. "/cmyk-inverted.jpg"
    H.write_file(plain, C.jpeg_flat_cmyk(CMYK_BLOCKS, false))
    local complemented = {}
    for i, block in ipairs(CMYK_BLOCKS) do
      complemented[i] = { 255 - block[1], 255 - block[2], 255 - block[3], 255 - block[4] }
    end
    H.write_file(inverted, C.jpeg_flat_cmyk(complemented, true))
    H.equal(adobe_transform(H.read_file(plain)), nil, "no Adobe marker")
    local got = grid_of(H.load(plain))
    local difference = grid_difference(got, magick_grid(inverted, "-colorspace sRGB -alpha opaque"), CMYK_TOLERANCE)
    H.check(difference == nil, tostring(difference))
    -- No ink is white, full ink black.
    H.equal(table.concat(got.px[1], ","), "255,255,255,255", "no ink")
    H.equal(table.concat(got.px[8 * 7 + 1], ","), "0,0,0,255", "all ink")
  end)
else
  print("skip CMYK JPEGs against ImageMagick: convert not installed")
end

-- GIFs as still pictures, against ImageMagick's reading.
if has_magick then
  H.case("a still GIF decodes as ImageMagick reads it, interlaced or not", function()
    for _, extra in ipairs({ "", "-interlace GIF" }) do
      local path = work .. "/still.gif"
      H.sh("convert " .. H.q(fixtures .. "/pattern.png") .. " -alpha off " .. extra .. " " .. H.q(path))
      local got = grid_of(H.load(path))
      local difference = grid_difference(got, magick_grid(path))
      H.check(difference == nil, (extra ~= "" and extra or "plain") .. ": " .. tostring(difference))
    end
  end)

  H.case("a GIF's transparent colour becomes alpha 0", function()
    local path = work .. "/transparent.gif"
    H.sh("convert -size 5x3 xc:red -fill blue -draw 'point 4 2' -alpha set -fill none -draw 'color 1,0 point' "
      .. "-draw 'color 3,1 point' " .. H.q(path))
    local got = grid_of(H.load(path))
    local want = magick_grid(path)
    local transparent = 0
    for i, q in ipairs(want.px) do
      local p = got.px[i]
      if q[4] == 0 then
        transparent = transparent + 1
        H.equal(p[4], 0, "alpha of pixel " .. i)
      else
        H.equal(table.concat(p, ","), table.concat(q, ","), "pixel " .. i)
      end
    end
    H.equal(transparent, 2, "transparent pixels in the reference")
    H.equal(table.concat(got.px[15], ","), "255,0,0,255", "the blue point")
  end)

  H.case("a GIF frame smaller than its screen lies at its place on a transparent screen", function()
    local path = work .. "/offset.gif"
    H.sh("convert -size 3x2 xc:lime -repage 7x5+2+1 " .. H.q(path))
    H.equal(magick_says("%W %H %w %h %X %Y", path):gsub("%+", ""), "7 5 3 2 2 1", "the fixture's screen and frame")
    local got = grid_of(H.load(path))
    H.equal(got.w .. "x" .. got.h, "7x5", "size")
    for y = 0, 4 do
      for x = 0, 6 do
        local inside = x >= 2 and x <= 4 and y >= 1 and y <= 2
        H.equal(table.concat(got.px[y * 7 + x + 1], ","), inside and "0,255,0,255" or "0,0,0,0",
          ("(%d, %d)"):format(x, y))
      end
    end
  end)

  H.case("an animated GIF is refused for a picture, pointing to a video output", function()
    local path = work .. "/animated.gif"
    H.sh("convert -size 4x4 xc:red xc:blue -loop 0 " .. H.q(path))
    H.equal(magick_says("%n ", path), "2 2 ", "frames in the fixture")
    local img, message = image.load(path)
    H.equal(img, nil, "image")
    H.check(message:find("animated GIF", 1, true) and message:find("video output", 1, true), message)
    local pending = image.load_ahead(path)
    img, message = pending:get()
    H.equal(img, nil, "image decoded ahead")
    H.check(message:find("animated GIF", 1, true), message)
  end)

  H.case("a GIF over the pixel limit is refused before decoding", function()
    local path = work .. "/still.gif"
    H.sh("convert -size 40x30 xc:red " .. H.q(path))
    H.check(image.load(path, { max_pixels = 1200 }), "at the limit")
    local img, message = image.load(path, { max_pixels = 1199 })
    H.equal(img, nil, "image")
    H.check(message:find("40x30 is 1200 pixels, more than the 1199 allowed", 1, true), message)
    -- A frame far larger than its screen is clipped to it, and counts
    -- against the pixel limit: it costs the time of all its pixels.
    H.sh("convert -size 100x100 xc:red " .. H.q(path))
    local data = H.read_file(path)
    H.write_file(path, data:sub(1, 6) .. "\2\0\2\0" .. data:sub(11))
    H.equal(magick_says("%W %H %w %h", path), "2 2 100 100", "the patched fixture's screen and frame")
    local clipped = H.load(path)
    H.equal(clipped:width() .. "x" .. clipped:height(), "2x2", "clipped to the screen")
    H.equal(table.concat({ clipped:get(1, 1) }, ","), "0,0,255,255", "red")
    img, message = image.load(path, { max_pixels = 1000 })
    H.equal(img, nil, "image of the large frame")
    H.check(message:find("GIF frame of 100x100 pixels, more than the 1000 allowed", 1, true), message)
  end)
else
  print("skip GIFs against ImageMagick: convert not installed")
end

H.finish()
