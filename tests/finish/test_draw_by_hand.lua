-- Whole drawings of a 9 x 9 image, every pixel checked against values worked
-- out by hand from the definitions of each stage.
--
-- The fixture:
--   given image P ("the blurred copy"): every pixel 0xFFC8C8C8 (grey 200, opaque)
--   reference R: the same grey, except
--     column 4, rows 2..6: 0xFF646464 (grey 100), a dark vertical dash
--     pixel (0, 0):        0x00C8C8C8, alpha 0
--
-- Strength map (lineCut 0: cut level 65280, strengthGamma 100: no curve)
--   luminance of P: Yg = (29 + 150 + 77) x 200 = 51200
--   grey-200 reference: Yr256 = 256 x 51200 = 13107200, q = 256, v = 65280 -> strength 0
--   grey-100 reference: Yr256 = 256 x 25600 = 6553600,  q = 128, v = 32640 -> strength 32640
--   alpha-0 reference (0, 0): strength 0
--   So V = 32640 on column 4, rows 2..6, and 0 everywhere else.
--
-- Classification (directionMask 1: vertical only; directionThreshold 1 -> S = 10000 / 9 = 1111)
--   Column 4 lies two columns from both borders, so every window around a
--   dash pixel holds only column 4's cells at i = 0: L0 = T = (dash cells in
--   the window) x V, score 5 L0 - T = 4 L0 >= 12 V > 1111. Every dash pixel
--   goes into the vertical plane with its strength V; pixels of strength 0
--   can only write 0. So the vertical plane equals the strength map.
--
-- Vertical extension (lineLength 2, no map: r = 2, divisor 5, rows outside count 0)
--   row 0: rows 0..2 hold 1 dash pixel (row 2)  -> 32640 / 5     = 6528
--   row 1: rows 0..3 hold 2                     -> 65280 / 5     = 13056
--   row 2: rows 0..4 hold 3                     -> 97920 / 5     = 19584
--   row 3: rows 1..5 hold 4                     -> 130560 / 5    = 26112
--   row 4: rows 2..6 hold 5                     -> 163200 / 5    = 32640
--   rows 5..8 mirror rows 3..0. Every other column: 0.
--   It is the only pass, so these are the strokes whatever mergeMode is.
local K = require "Kelvane"
local pb = require "pixelbuf"

local W, H = 9, 9
local GIVEN, REF_GROUND, REF_LINE, REF_CORNER = 0xFFC8C8C8, 0xFFC8C8C8, 0xFF646464, 0x00C8C8C8

local ref, img = pb.new(W * H), pb.new(W * H)
pb.fill(ref, REF_GROUND)
for y = 2, 6 do pb.set(ref, y * W + 4, REF_LINE) end
pb.set(ref, 0, REF_CORNER)

local failures = 0

local function hex(v)
    local digits, s = "0123456789ABCDEF", ""
    for _ = 1, 8 do
        local d = v % 16
        s = digits:sub(d + 1, d + 1) .. s
        v = (v - d) / 16
    end
    return "0x" .. s
end

local function check(label, got, expected)
    if got ~= expected then
        failures = failures + 1
        print(label .. ": got " .. tostring(got) .. ", expected " .. tostring(expected))
    end
end

-- One drawing: the fourteen parameters after pixels, width and height, and
-- the expected pixels: column 4 by row, every other pixel, and pixel (0, 0).
local function draw(name, pointer, params, column4, ground, corner)
    pb.fill(img, GIVEN)
    check(name .. ": SetPublicImage result", K.SetPublicImage(pb.ptr(ref), W, H), H)
    local result = K.LineExt(pointer(img), W, H, unpack(params, 1, 14))
    check(name .. ": LineExt result", result, params[14])
    for y = 0, H - 1 do
        for x = 0, W - 1 do
            local expected = ground
            if x == 4 then
                expected = column4[y + 1]
            elseif x == 0 and y == 0 then
                expected = corner
            end
            local got = pb.get(img, y * W + x)
            if got ~= expected then
                check(string.format("%s: pixel (%d, %d)", name, x, y), hex(got), hex(expected))
            end
        end
    end
end

local function light(buf) return pb.ptr(buf) end
local function full(buf) return buf end

-- Arguments after pixels, width, height: lineLength, levelHigh, levelLow,
-- directionThreshold, strengthGamma, lineCut, solidColor, imageColorMix,
-- backgroundTransparency, lineColor, backgroundColor, mergeMode, outputGamma,
-- directionMask.

-- 1. Solid lines, identity band (levels 0..255), outputGamma 100: coverage = strokes.
--    alpha = coverage x 255 / 65280, truncated:
--      6528 -> 25 (25.5)   13056 -> 51   19584 -> 76 (76.5)   26112 -> 102   32640 -> 127 (127.5)
--    pixel = alpha << 24 | 0x123456; no line: alpha 0; (0, 0): reference alpha 0 -> 0.
draw("solid, identity", light,
     { 2, 255, 0, 1, 100, 0, 1, 0, 0, 0x123456, 0xFFFFFF, 1, 100, 1 },
     { 0x19123456, 0x33123456, 0x4C123456, 0x66123456, 0x7F123456,
       0x66123456, 0x4C123456, 0x33123456, 0x19123456 },
     0x00123456, 0x00000000)

-- 2. Solid lines, levels given as 64 / 192 (swapped to low 64, high 192:
--    levelBase 16384, band 32768, levelScale 2^-15 exact), outputGamma 200
--    (exponent 0.5, entry j = trunc(sqrt(j / 1024) x 65280) = trunc(2040 sqrt(j))).
--    Band: x = (v - 16384) x 65280 / 32768 = (v - 16384) x 1.9921875
--      6528, 13056 -> below the base -> 0 -> entry 0 = 0
--      19584 -> 3200 x 1.9921875 = 6375   j = 6375 x 1023 / 65280  = 99  (99.9)
--               2040 sqrt(99)  = 20297.74 -> 20297, alpha 20297 x 255 / 65280 = 79.3  -> 79  (0x4F)
--      26112 -> 9728 x 1.9921875 = 19380  j = 19380 x 1023 / 65280 = 303 (303.7)
--               2040 sqrt(303) = 35510.07 -> 35510, alpha 138.7 -> 138 (0x8A)
--      32640 -> 16256 x 1.9921875 = 32385 j = 32385 x 1023 / 65280 = 507 (507.5)
--               2040 sqrt(507) = 45933.99 -> 45933, alpha 179.4 -> 179 (0xB3)
--    Colour 0x00FF00. The full userdata is passed as the pointer this time, and
--    the mask 257 (bit 8 has no effect) is handed back unchanged.
draw("solid, band and curve", full,
     { 2, 64, 192, 1, 100, 0, 1, 0, 0, 0x00FF00, 0xFFFFFF, 0, 200, 257 },
     { 0x0000FF00, 0x0000FF00, 0x4F00FF00, 0x8A00FF00, 0xB300FF00,
       0x8A00FF00, 0x4F00FF00, 0x0000FF00, 0x0000FF00 },
     0x0000FF00, 0x00000000)

-- 3. Blended, black lines over an opaque flat ground 0xC97B4D (R 201, G 123, B 77).
--    solidColor false; imageColorMix -5 -> 0 (m = 0, k = 1); backgroundTransparency
--    -30 -> 0 (t = 1). Identity band, outputGamma 100.
--    a = 1 - (1 - s) x 0 = 1, w = 1 - s, ground b = ref x 0 + bg x 1 = bg,
--    o = (0 x s + bg x (1 - s)) / 1, alpha = 255 x 1 = 255. s = coverage / 65280:
--      s 0.1: R 180.9 -> 180 (B4)  G 110.7 -> 110 (6E)  B 69.3 -> 69 (45)
--      s 0.2: R 160.8 -> 160 (A0)  G  98.4 ->  98 (62)  B 61.6 -> 61 (3D)
--      s 0.3: R 140.7 -> 140 (8C)  G  86.1 ->  86 (56)  B 53.9 -> 53 (35)
--      s 0.4: R 120.6 -> 120 (78)  G  73.8 ->  73 (49)  B 46.2 -> 46 (2E)
--      s 0.5: R 100.5 -> 100 (64)  G  61.5 ->  61 (3D)  B 38.5 -> 38 (26)
--      s 0:   the ground itself, 0xFFC97B4D; (0, 0): reference alpha 0 -> alpha 0.
draw("blended, opaque ground", light,
     { 2, 255, 0, 1, 100, 0, false, -5, -30, 0x000000, 0xC97B4D, 1, 100, 1 },
     { 0xFFB46E45, 0xFFA0623D, 0xFF8C5635, 0xFF78492E, 0xFF643D26,
       0xFF78492E, 0xFF8C5635, 0xFFA0623D, 0xFFB46E45 },
     0xFFC97B4D, 0x00C97B4D)

-- 4. Blended, red lines 0x7FFF0000 over ground 0xAB0000FF (bits 24-31 of both
--    have no effect), imageColorMix 50 (m = k = 0.5), backgroundTransparency 50
--    (t = 0.5), levels 0..128 (levelScale 2^-15): coverage = v x 255 / 128, so
--    s = v / 32768, exact:   6528 -> 51/256   13056 -> 102/256   19584 -> 153/256
--                            26112 -> 204/256  32640 -> 255/256
--    Ground values b = trunc(ref x 0.5 + bg x 0.5):
--      grey-200 reference: R 100, G 100, B 100 + 127.5 = 227.5 -> 227
--      grey-100 reference (the dash, rows 2..6): R 50, G 50, B 177.5 -> 177
--    a = 1 - (1 - s) / 2, w = (1 - s) / 2, o = (line s + b w) / a, alpha = 255 a.
--    row 0, s 51/256, grey-200: a = 307/512, w = 205/512
--      R (255 x 102 + 100 x 205) / 307 = 46510 / 307 = 151.5 -> 151 (97)
--      G 20500 / 307 = 66.8 -> 66 (42)   B 227 x 205 / 307 = 46535 / 307 = 151.6 -> 151 (97)
--      alpha 255 x 307 / 512 = 152.9 -> 152 (98)                     -> 0x98974297
--    row 1, s 102/256, grey-200: a = 179/256, w = 77/256
--      R (255 x 102 + 100 x 77) / 179 = 33710 / 179 = 188.3 -> 188 (BC)
--      G 7700 / 179 = 43.02 -> 43 (2B)   B 227 x 77 / 179 = 17479 / 179 = 97.6 -> 97 (61)
--      alpha 255 x 179 / 256 = 178.3 -> 178 (B2)                     -> 0xB2BC2B61
--    row 2, s 153/256, dash: a = 409/512, w = 103/512
--      R (255 x 306 + 50 x 103) / 409 = 83180 / 409 = 203.4 -> 203 (CB)
--      G 5150 / 409 = 12.6 -> 12 (0C)    B 177 x 103 / 409 = 18231 / 409 = 44.6 -> 44 (2C)
--      alpha 255 x 409 / 512 = 203.7 -> 203 (CB)                     -> 0xCBCB0C2C
--    row 3, s 204/256, dash: a = 115/128, w = 13/128
--      R (255 x 102 + 50 x 13) / 115 = 26660 / 115 = 231.8 -> 231 (E7)
--      G 650 / 115 = 5.7 -> 5 (05)       B 177 x 13 / 115 = 2301 / 115 = 20.009 -> 20 (14)
--      alpha 255 x 115 / 128 = 229.1 -> 229 (E5)                     -> 0xE5E70514
--    row 4, s 255/256, dash: a = 511/512, w = 1/512
--      R (255 x 510 + 50) / 511 = 130100 / 511 = 254.6 -> 254 (FE)
--      G 50 / 511 -> 0   B 177 / 511 -> 0
--      alpha 255 x 511 / 512 = 254.5 -> 254 (FE)                     -> 0xFEFE0000
--    rows 5..8 mirror rows 3..0 (rows 7 and 8 have grey-200 references, like 1 and 0).
--    No line, s = 0: a = w = 0.5, o = b exactly: R 100 (64), G 100 (64), B 227 (E3),
--      alpha 127.5 -> 127 (7F) -> 0x7F6464E3; (0, 0) with reference alpha 0 -> 0x006464E3.
draw("blended, mixed ground", light,
     { 2, 128, 0, 1, 100, 0, false, 50, 50, 0x7FFF0000, 0xAB0000FF, 0, 100, 1 },
     { 0x98974297, 0xB2BC2B61, 0xCBCB0C2C, 0xE5E70514, 0xFEFE0000,
       0xE5E70514, 0xCBCB0C2C, 0xB2BC2B61, 0x98974297 },
     0x7F6464E3, 0x006464E3)

if failures > 0 then
    print(failures .. " mismatches")
    os.exit(1)
end
print("all drawings match the hand-worked pixels")
