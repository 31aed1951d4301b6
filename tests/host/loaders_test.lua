-- The host image module: PNG colour types and bit depths, JPEG, saving, the
-- image object's calls and the prefilter. Runs under the interpreter that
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
  -- 16-bit samples keep their high byte: 0x12FF gives 0x12, not a rounded 0x13.
  { "grey 16-bit", { color_type = 0, bit_depth = 16, width = 3, rows = { { 0x1234, 0x12FF, 0xABCD } } },
    "18,18,18,255 18,18,18,255 171,171,171,255" },
  { "grey 8-bit with a transparent grey", { color_type = 0, bit_depth = 8, width = 3,
      rows = { { 10, 77, 200 } }, trns = { 77 } },
    "10,10,10,255 77,77,77,0 200,200,200,255" },
  { "grey 16-bit with a transparent grey", { color_type = 0, bit_depth = 16, width = 2,
      rows = { { 0x0102, 0xFF00 } }, trns = { 0x0102 } },
    "1,1,1,0 255,255,255,255" },
  { "grey and alpha 8-bit", { color_type = 4, bit_depth = 8, width = 2, rows = { { 10, 20, 200, 255 } } },
    "10,10,10,20 200,200,200,255" },
  { "grey and alpha 16-bit", { color_type = 4, bit_depth = 16, width = 2,
      rows = { { 0x1100, 0x2200, 0xEEFF, 0xFFFF } } },
    "17,17,17,34 238,238,238,255" },
  { "RGB 8-bit", { color_type = 2, bit_depth = 8, width = 2, rows = { { 10, 20, 30, 200, 150, 100 } } },
    "30,20,10,255 100,150,200,255" },
  { "RGB 16-bit", { color_type = 2, bit_depth = 16, width = 1, rows = { { 0x0A99, 0x1499, 0x1E99 } } },
    "30,20,10,255" },
  { "RGB 8-bit with a transparent colour", { color_type = 2, bit_depth = 8, width = 2,
      rows = { { 10, 20, 30, 200, 150, 100 } }, trns = { 200, 150, 100 } },
    "30,20,10,255 100,150,200,0" },
  { "RGBA 8-bit", { color_type = 6, bit_depth = 8, width = 2, rows = { { 10, 20, 30, 40, 1, 2, 3, 255 } } },
    "30,20,10,40 3,2,1,255" },
  { "RGBA 16-bit", { color_type = 6, bit_depth = 16, width = 1, rows = { { 0x0AFF, 0x14FF, 0x1EFF, 0x28FF } } },
    "30,20,10,40" },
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

H.case("JPEG colour blocks come out blue, green, red, alpha", function()
  local img = H.load(fixtures .. "/blocks.jpg")
  H.equal(img:width() .. "x" .. img:height(), "16x16", "size")
  -- Quadrant centres: red, green / blue, orange (200, 150, 50), as B, G, R.
  local EXPECTED = { { 4, 4, 0, 0, 255 }, { 12, 4, 0, 255, 0 }, { 4, 12, 255, 0, 0 }, { 12, 12, 50, 150, 200 } }
  for _, e in ipairs(EXPECTED) do
    local got = { img:get(e[1], e[2]) }
    for c = 1, 3 do
      H.check(math.abs(got[c] - e[c + 2]) <= 8,
        ("(%d, %d) channel %d: got %d, expected about %d"):format(e[1], e[2], c, got[c], e[c + 2]))
    end
    H.equal(got[4], 255, "alpha")
  end
end)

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
local BAD_DATA = {
  { "empty data", "", "empty file" },
  { "a GIF", "GIF89a" .. string.rep("\0", 30), "not a PNG or JPEG file" },
  { "PNG signature only", signature, "truncated PNG" },
  { "PNG without its end chunk", good_png:sub(1, #good_png - 12), "truncated PNG" },
  { "PNG header checksum wrong", with_byte(good_png, ihdr_start + 21, (good_png:byte(ihdr_start + 21) + 1) % 256),
    "corrupt PNG" },
  { "PNG of width 0", signature .. W.chunk("IHDR", string.rep("\0", 4) .. "\0\0\0\1\8\2\0\0\0"), "corrupt PNG" },
  { "PNG bit depth 3", signature .. W.chunk("IHDR", "\0\0\0\1\0\0\0\1\3\0\0\0\0"), "corrupt PNG" },
  { "JPEG cut after its header", jpeg:sub(1, 150), "JPEG" },
  { "JPEG start marker then noise", jpeg:sub(1, 3) .. string.rep("\7", 64), "corrupt JPEG" },
}
for _, case in ipairs(BAD_DATA) do
  H.case("refuses " .. case[1], function()
    local ok, img, message = pcall(image.decode, case[2], "sample")
    H.check(ok, "raised a Lua error: " .. tostring(img))
    H.equal(img, nil, "image")
    H.check(type(message) == "string" and message:sub(1, 8) == "sample: "
      and message:find(case[3], 9, true), "message: " .. tostring(message))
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

H.finish()
