-- Draws a fixed set of cases and prints one line per case: its settings and a
-- hash of the drawn pixels. Two builds (32-bit and 64-bit) must print the same
-- lines: every pass, path and curve of the drawing, the tone curves over many
-- exponents, with and without a map.
local K = require "Kelvane"
local pb = require "pixelbuf"

-- Park and Miller's generator: every product stays below 2^53, so both
-- interpreters draw the same numbers.
local seed = 20240611
local function below(n)
    seed = seed * 16807 % 2147483647
    return seed % n
end

local function pixel(b, g, r, a) return ((a * 256 + r) * 256 + g) * 256 + b end

-- A scene of strokes over a ramp with noise, some of it transparent; the image
-- to draw is a blurred-looking copy with its own noise, and the map a ramp of
-- weights with blocks of white and black.
local function fixture(w, h)
    local ref, given, map = pb.new(w * h), pb.new(w * h), pb.new(w * h)
    for y = 0, h - 1 do
        for x = 0, w - 1 do
            local base = (x * 7 + y * 3) % 200 + 30
            local stroke = (x % 9 == 4 and y % 14 < 9) or (y % 11 == 5 and x % 13 < 8) or ((x + y) % 17 == 0)
            local v = stroke and below(40) or base + below(25)
            local a = (x < w / 8 and y < h / 6) and 0 or 255
            local i = y * w + x
            pb.set(ref, i, pixel(v, math.min(255, v + below(20)), math.max(0, v - below(20)), a))
            local g = math.min(255, math.floor((v + base) / 2) + below(9))
            pb.set(given, i, pixel(g, g, math.min(255, g + 3), 255))
            local m = (x * 255 / math.max(1, w - 1) + below(30)) % 256
            if x % 23 < 4 then m = 255 elseif y % 19 < 3 then m = 0 end
            pb.set(map, i, pixel(m, m, m, (x + y) % 29 == 0 and 0 or 255))
        end
    end
    return ref, given, map
end

-- Shapes for the sweep's bands, the narrow and small images of the passes,
-- and single rows and columns.
local shapes = { { 97, 61 }, { 211, 139 }, { 13, 40 }, { 300, 7 }, { 1, 50 }, { 64, 1 }, { 17, 17 } }
local gammas = { 100, 37, 150, 250.5, 1000, 5, 0, -20, 99.9, 333 }
local outputs = { 100, 80, 150, 333, 1.5, 0.5, 1000, 101 }
local masks = { 255, 15, 240, 1, 2, 4, 8, 16, 32, 64, 128, 0x5A }
local lengths = { 0, 1, 2, 3, 6, 10, 25 }

local hashes, cases = {}, 0
local function draw(name, w, h, ref, given, map, useMap, args)
    local img = pb.new(w * h)
    pb.copy(img, given)
    assert(K.SetPublicImage(ref, w, h) == h, name .. ": SetPublicImage refused")
    if useMap then assert(K.SetMapImage(map, w, h) == h, name .. ": SetMapImage refused") end
    local r = K.LineExt(img, w, h, unpack(args, 1, 14))
    assert(r == args[14], name .. ": LineExt refused")
    local hash = pb.hash(img)
    local shown = {}
    for i = 1, 14 do shown[i] = tostring(args[i]) end
    print(string.format("%s %dx%d map=%s args=%s hash=%08x", name, w, h, tostring(useMap),
        table.concat(shown, ","), hash))
    hashes[hash] = true
    cases = cases + 1
end

for s, shape in ipairs(shapes) do
    local w, h = shape[1], shape[2]
    local ref, given, map = fixture(w, h)
    for k = 1, 24 do
        -- lineLength, levelHigh, levelLow, threshold, strengthGamma, lineCut, solidColor,
        -- imageColorMix, backgroundTransparency, lineColor, backgroundColor, mergeMode,
        -- outputGamma, directionMask
        local args = {
            lengths[below(#lengths) + 1], 200 + below(56), below(60), below(4), gammas[below(#gammas) + 1],
            below(3) == 0 and below(120) or 0, below(2) == 0, below(3) == 0 and 0 or below(101),
            below(2) == 0 and 0 or below(101), pixel(below(256), below(256), below(256), below(256)),
            pixel(below(256), below(256), below(256), below(256)), below(3) == 0 and 0 or 1,
            outputs[below(#outputs) + 1], masks[below(#masks) + 1],
        }
        draw("shape" .. s .. ".case" .. k, w, h, ref, given, map, k % 3 ~= 0, args)
    end
end

-- The tone curves over many exponents, on one image: the strength curve is
-- strengthGamma / 100, the output curve 100 / outputGamma.
local w, h = 97, 61
local ref, given, map = fixture(w, h)
for g = 1, 60 do
    local strength = g * 7.3 + 3
    local output = 101 + g * 13.7
    draw("curves" .. g, w, h, ref, given, map, g % 2 == 0,
        { 3 + g % 5, 255, 0, 1, strength, 0, g % 3 == 0, 20, 30, 0x202020, 0xFFFFFF, g % 2, output, 255 })
end

-- A digest of nothing tells nothing: the cases must draw different pixels.
local distinct = 0
for _ in pairs(hashes) do distinct = distinct + 1 end
assert(distinct * 4 >= cases * 3, string.format("only %d distinct drawings in %d cases", distinct, cases))
io.stderr:write(string.format("%d cases, %d distinct drawings\n", cases, distinct))
