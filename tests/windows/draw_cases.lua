-- Draws a fixed set of cases and writes each output, byte for byte, to a file:
--
--   draw_cases.lua OUTDIR PHOTO_DIR
--
-- OUTDIR gets case-NNN.bgra (the pixels after LineExt, or the word "refused")
-- and cases.txt (one line per case: its size and arguments). PHOTO_DIR holds
-- the sample photo as raw BGRA: photo.bgra, photo-blurred.bgra and
-- photo.size ("W H"). The cases come from a fixed seed with integer
-- arithmetic only, so every interpreter on every machine makes the same ones;
-- runs that must agree are compared with cmp.
local K = require "Kelvane"
local pb = require "pixelbuf"

local outdir, photodir = arg[1], arg[2]
assert(outdir and photodir, "usage: draw_cases.lua OUTDIR PHOTO_DIR")

-- Park and Miller's generator: every product stays below 2^53, so it is exact
-- in any Lua number.
local state = 20240917
local function rand(n)  -- 0 .. n-1
    state = state * 48271 % 2147483647
    return state % n
end
local function between(lo, hi) return lo + rand(hi - lo + 1) end
local function word()  -- any 32-bit value
    return rand(65536) * 65536 + rand(65536)
end
local function pick(list) return list[rand(#list) + 1] end

local function pixel(b, g, r, a) return ((a * 256 + r) * 256 + g) * 256 + b end
local function clamp(v) return v < 0 and 0 or (v > 255 and 255 or v) end

local function read_file(path)
    local f = assert(io.open(path, "rb"))
    local s = f:read("*a")
    f:close()
    return s
end

local function load_raw(path, n)
    local s = read_file(path)
    assert(#s == 4 * n, path .. ": wrong size")
    local buf = pb.new(n)
    for i = 0, n - 1 do
        local b, g, r, a = s:byte(4 * i + 1, 4 * i + 4)
        pb.set(buf, i, pixel(b, g, r, a))
    end
    return buf
end

local function write_pixels(path, buf, n)
    local f = assert(io.open(path, "wb"))
    local chunk, char, floor = {}, string.char, math.floor
    for i = 0, n - 1 do
        local v = pb.get(buf, i)
        local b = v % 256
        v = floor(v / 256)
        local g = v % 256
        v = floor(v / 256)
        local r = v % 256
        chunk[#chunk + 1] = char(b, g, r, floor(v / 256))
        if #chunk == 4096 then
            f:write(table.concat(chunk))
            chunk = {}
        end
    end
    f:write(table.concat(chunk))
    f:close()
end

-- A random reference: a ground with noise, dark strokes and rectangles, some
-- transparent pixels; the given image is its 3 x 3 mean, brightened a little.
local function random_images(w, h)
    local n = w * h
    local grey = {}
    local base, noise = between(60, 240), between(0, 40)
    for i = 0, n - 1 do grey[i] = base - noise + rand(2 * noise + 1) end
    for _ = 1, between(0, 6) do
        local x0, y0 = rand(w), rand(h)
        local dx, dy = between(-1, 1), between(-1, 1)
        local dark = between(0, 120)
        for s = 0, between(1, 2 * (w + h)) do
            local x, y = x0 + dx * s, y0 + dy * s
            if x < 0 or x >= w or y < 0 or y >= h then break end
            grey[y * w + x] = dark
        end
    end
    for _ = 1, between(0, 2) do
        local x0, y0, x1, y1 = rand(w), rand(h), rand(w), rand(h)
        local shade = between(0, 255)
        for y = math.min(y0, y1), math.max(y0, y1) do
            for x = math.min(x0, x1), math.max(x0, x1) do grey[y * w + x] = shade end
        end
    end
    local ref, given = pb.new(n), pb.new(n)
    local lift = between(0, 30)
    local transparent = rand(4) == 0
    for y = 0, h - 1 do
        for x = 0, w - 1 do
            local i = y * w + x
            local v = grey[i]
            local tint = rand(16)
            local alpha = (transparent and rand(8) == 0) and 0 or 255
            pb.set(ref, i, pixel(clamp(v + tint), v, clamp(v - tint), alpha))
            local sum, count = 0, 0
            for yy = math.max(0, y - 1), math.min(h - 1, y + 1) do
                for xx = math.max(0, x - 1), math.min(w - 1, x + 1) do
                    sum, count = sum + grey[yy * w + xx], count + 1
                end
            end
            local m = clamp(math.floor(sum / count) + lift)
            pb.set(given, i, pixel(m, m, m, 255))
        end
    end
    return ref, given
end

local function random_map(n)
    local map = pb.new(n)
    local smooth = rand(2) == 0
    local v = rand(256)
    for i = 0, n - 1 do
        if smooth then v = clamp(v + between(-12, 12)) else v = rand(256) end
        pb.set(map, i, pixel(v, clamp(v + rand(3) - 1), v, rand(10) == 0 and 0 or 255))
    end
    return map
end

-- A gamma in percent: mostly whole, sometimes a fraction with an exact
-- quotient in binary (k / 8), sometimes at or below the curve's limits.
local function gamma()
    local kind = rand(6)
    if kind == 0 then return between(1, 3200) / 8 end
    if kind == 1 then return pick({ 0, 1, -5, 100, 1000 }) end
    return between(10, 400)
end

local function random_args(index)
    local solid = index % 2 == 0
    -- Solid mode ORs the coverage into the colour's top byte: mostly leave it clear.
    local line = (solid and rand(4) ~= 0) and rand(16777216) or word()
    return {
        pick({ 0, 1, 2, 3, 5, 8, 12, 20, 40, between(-3, 60), between(-3, 60), 1000 }),  -- lineLength
        pick({ between(5, 128), between(5, 128), between(-10, 265) }),  -- levelHigh
        pick({ between(0, 40), between(0, 40), between(-10, 120) }),     -- levelLow
        pick({ 0, 1, 2, 5, 20, 40, between(-5, 200) }),                  -- directionThreshold
        gamma(),                                                         -- strengthGamma
        pick({ 0, 0, between(0, 60), between(0, 60), between(-10, 265) }),  -- lineCut
        solid,                                 -- solidColor
        between(-10, 110),                     -- imageColorMix
        between(-10, 110),                     -- backgroundTransparency
        line,                                  -- lineColor
        word(),                                -- backgroundColor
        pick({ 0, 1, 1, 2 }),                  -- mergeMode
        gamma(),                               -- outputGamma
        pick({ 255, 255, 1, 2, 12, 240, rand(256), rand(256), 256 + rand(256) }),  -- directionMask
    }
end

local list = assert(io.open(outdir .. "/cases.txt", "wb"))
local count = 0

local function draw(w, h, ref, given, map, mapw, maph, args)
    count = count + 1
    local n = w * h
    assert(K.SetPublicImage(ref, w, h) == h, "SetPublicImage refused")
    if map then assert(K.SetMapImage(map, mapw, maph) == maph, "SetMapImage refused") end
    local result = K.LineExt(given, w, h, unpack(args, 1, 14))
    local name = string.format("%s/case-%03d.bgra", outdir, count)
    if result == nil then
        local f = assert(io.open(name, "wb"))
        f:write("refused")
        f:close()
    else
        write_pixels(name, given, n)
    end
    local fields = { string.format("%03d %dx%d map %s", count, w, h, map and (mapw .. "x" .. maph) or "none") }
    for i = 1, 14 do fields[#fields + 1] = tostring(args[i]) end
    list:write(table.concat(fields, " "), "\n")
end

-- Shapes: tiny ones, single rows and columns, narrow ones that take the
-- passes rather than the sweep, and some large enough to share out.
local shapes = {
    { 1, 1 }, { 1, 17 }, { 23, 1 }, { 2, 3 }, { 7, 9 }, { 15, 40 }, { 16, 16 }, { 17, 5 },
    { 33, 31 }, { 64, 48 }, { 150, 97 }, { 200, 12 }, { 9, 210 },
}
for index = 1, 72 do
    local shape = index <= #shapes and shapes[index] or { between(1, 90), between(1, 90) }
    if index > #shapes and rand(6) == 0 then shape = { between(100, 260), between(60, 180) } end
    local w, h = shape[1], shape[2]
    local ref, given = random_images(w, h)
    local args = random_args(index)
    -- Every third drawing has a map, now and then one with extra rows.
    local map, mapw, maph
    if index % 3 ~= 0 then
        mapw, maph = w, h + (rand(4) == 0 and between(1, 3) or 0)
        map = random_map(mapw * maph)
    end
    draw(w, h, ref, given, map, mapw, maph, args)
end

-- The sample photo, with the pencil preset's arguments and others, with and
-- without a map (a brightness ramp across the picture), in both modes.
local size = read_file(photodir .. "/photo.size")
local pw, ph = size:match("^(%d+) (%d+)")
pw, ph = tonumber(pw), tonumber(ph)
local pn = pw * ph
local photo = load_raw(photodir .. "/photo.bgra", pn)
local ramp = pb.new(pn)
for y = 0, ph - 1 do
    for x = 0, pw - 1 do
        local v = math.floor(255 * x / (pw - 1))
        pb.set(ramp, y * pw + x, pixel(v, v, v, 255))
    end
end
local photo_args = {
    { 6, 64, 8, 40, 100, 0, false, 0, 0, 0x303030, 0xFFFFFF, 1, 100, 255 },
    { 6, 64, 8, 40, 100, 0, true, 0, 0, 0x202020, 0xFFFFFF, 1, 100, 255 },
    { 20, 200, 30, 10, 150, 40, false, 60, 30, 0x102040, 0xF8F0E0, 0, 80, 255 },
    { 12, 90, 4, 25, 70, 10, true, 0, 0, 0x800000, 0, 1, 250, 85 },
}
for index, args in ipairs(photo_args) do
    local given = load_raw(photodir .. "/photo-blurred.bgra", pn)
    local withMap = index % 2 == 1
    draw(pw, ph, photo, given, withMap and ramp or nil, pw, ph, args)
end

list:close()
print(count .. " drawings written to " .. outdir)
