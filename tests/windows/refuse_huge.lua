-- A drawing whose ten working blocks cannot fit a 32-bit address space
-- (8000 x 8000: ten blocks of 256 MB) is refused like any drawing that could
-- not obtain its planes: nothing is handed back, no pixel changes, the
-- reference is released and the map kept, and the module goes on working.
local K = require "Kelvane"
local pb = require "pixelbuf"

local function check(cond, what)
    if not cond then
        io.stderr:write(what, "\n")
        os.exit(1)
    end
end

local function results(...) return select("#", ...), ... end

local W, H = 8000, 8000
local GIVEN = 0xFFC8C8C8
local img, ref = pb.new(W * H), pb.new(W * H)
pb.fill(img, GIVEN)
pb.fill(ref, 0xFF646464)
check(K.SetPublicImage(ref, W, H) == H, "the reference was not stored")
check(K.SetMapImage(ref, W, H) == H, "the map was not stored")
check(results(K.LineExt(img, W, H, 6, 64, 8, 40, 100, 0, false, 0, 0, 0x303030, 0xFFFFFF, 1, 100, 255)) == 0,
      "LineExt on 8000 x 8000 was not refused")
-- Every pixel of a sample spread over the whole image, and the last one.
for i = 0, W * H - 1, 4093 do check(pb.get(img, i) == GIVEN, "the refused drawing wrote pixel " .. i) end
check(pb.get(img, W * H - 1) == GIVEN, "the refused drawing wrote the last pixel")
img, ref = nil, nil
collectgarbage()

-- The reference is gone, the map is still held: a new reference is taken, a new map is not.
local small, small_ref = pb.new(64 * 64), pb.new(64 * 64)
pb.fill(small, GIVEN)
pb.fill(small_ref, 0xFF646464)
for i = 0, 63 do pb.set(small_ref, i * 64 + 20, 0xFF101010) end
check(results(K.SetMapImage(small_ref, 64, 64)) == 0, "the map was released by the refusal")
check(K.SetPublicImage(small_ref, 64, 64) == 64, "the reference was not released by the refusal")
-- The held map is larger than this image, so it applies; the drawing goes ahead.
check(K.LineExt(small, 64, 64, 6, 64, 8, 40, 100, 0, false, 0, 0, 0x303030, 0xFFFFFF, 1, 100, 255) == 255,
      "a small drawing after the refusal failed")
local changed = false
for i = 0, 64 * 64 - 1 do changed = changed or pb.get(small, i) ~= GIVEN end
check(changed, "the small drawing changed nothing")
print("ok")
