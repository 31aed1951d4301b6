-- One drawing large enough to run the parallel loops on several threads,
-- then a normal exit: closing the state unloads the module.
local K = require "Kelvane"
local pb = require "pixelbuf"

local w, h = 192, 160
local ref, img = pb.new(w * h), pb.new(w * h)
pb.fill(ref, 0xFFFFFFFF)
pb.fill(img, 0xFFFFFFFF)
for y = 0, h - 1 do
    for x = 0, w - 1 do
        if x % 9 == 4 or (y % 13 == 6 and x % 2 == 0) then pb.set(ref, y * w + x, 0xFF202020) end
    end
end

assert(K.SetPublicImage(ref, w, h) == h)
assert(K.SetMapImage(ref, w, h) == h)
assert(K.LineExt(img, w, h, 6, 230, 20, 1, 150, 10, false, 40, 20, 0x102030, 0xF0F0F0, 1, 120, -1) == -1)
assert(pb.get(img, 4) ~= 0xFFFFFFFF, "nothing drawn")
