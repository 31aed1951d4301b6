-- What a script sees of the module, under whichever interpreter runs it.
local K = require "Kelvane"
local pb = require "pixelbuf"

local function check(cond, what)
    if not cond then error(what, 2) end
end

-- Results of a call: their count first, then the values.
local function results(...)
    return select("#", ...), ...
end

-- LineExt arguments after the first three, with one drawing's defaults;
-- `over` replaces some of them by position (4 to 17).
local function draw(pixels, w, h, over)
    local a = { pixels, w, h, 3, 255, 0, 0, 100, 0, true, 0, 0, 0x00ABCDEF, 0x123456, 1, 100, 255 }
    for i, v in pairs(over or {}) do a[i] = v end
    return K.LineExt(unpack(a, 1, 17))
end

-- The module table: three functions and nothing else.
check(type(K) == "table", "require gives no table")
check(K == Kelvane and K == package.loaded.Kelvane, "table not registered")
check(getmetatable(K) == nil, "the table has a metatable")
local names = {}
for k, v in pairs(K) do
    check(type(v) == "function", "field " .. tostring(k) .. " is not a function")
    names[#names + 1] = k
end
table.sort(names)
check(table.concat(names, ",") == "LineExt,SetMapImage,SetPublicImage", "fields: " .. table.concat(names, ","))

local grey = 0xFF808080
local line = 0x00ABCDEF
local ref, img = pb.new(4), pb.new(4)
pb.fill(ref, grey)
pb.fill(img, grey)

-- Success hands back the last argument as written; refusal hands back nothing.
local n, r = results(K.SetPublicImage(ref, 2, 2))
check(n == 1 and r == 2, "SetPublicImage result")
n = results(K.SetPublicImage(ref, 2, 2))
check(n == 0, "second SetPublicImage not refused")
n, r = results(K.SetMapImage(ref, 2, "2"))
check(n == 1 and r == "2", "SetMapImage result is not the string it was given")
n = results(K.SetMapImage(ref, 2, 2))
check(n == 0, "second SetMapImage not refused")

-- A small drawing: no lines (the image is its reference), solid mode.
n, r = results(draw(img, 2, 2, { [17] = 255.9 }))
check(n == 1 and r == 255.9, "LineExt result")
for i = 0, 3 do check(pb.get(img, i) == line, "pixel " .. i .. " not drawn") end

-- Both records are gone: the next drawing is refused and writes nothing.
pb.fill(img, grey)
local refused = draw(img, 2, 2)
check(refused == nil, "LineExt without a reference gave a value")
n = results(draw(img, 2, 2))
check(n == 0, "LineExt without a reference not refused")
for i = 0, 3 do check(pb.get(img, i) == grey, "refused LineExt wrote pixel " .. i) end

-- Memory too short, a table for pixels, negative sizes: refused.
check(results(K.SetPublicImage(pb.new(3), 2, 2)) == 0, "short block accepted")
check(results(K.SetPublicImage({}, 2, 2)) == 0, "table accepted as pixels")
check(results(K.SetPublicImage(ref, -2, 2)) == 0, "negative width accepted")
check(K.SetMapImage(ref, 2, -2) == nil, "negative height accepted")

-- Light userdata, one byte off alignment, with the width given as a string.
local odd = pb.new(5)
pb.fill(odd, grey)
check(K.SetPublicImage(pb.ptr(odd, 1), "2", 2) == 2, "unaligned SetPublicImage")
check(draw(pb.ptr(odd, 1), 2, 2, { [10] = 0 }) == 255, "unaligned LineExt")
-- Bytes 1..16 now hold four line-colour pixels; byte 0 and bytes 17..19 are untouched.
check(pb.get(odd, 0) == 0xABCDEF80, string.format("first word %08x", pb.get(odd, 0)))
check(pb.get(odd, 4) == 0xFF808000, string.format("last word %08x", pb.get(odd, 4)))

-- Calls without arguments: an empty image, a drawing of nothing, one nil each.
n, r = results(K.SetPublicImage())
check(n == 1 and r == nil, "SetPublicImage() result")
n, r = results(K.LineExt())
check(n == 1 and r == nil, "LineExt() result")
check(results(K.LineExt()) == 0, "LineExt() without a reference not refused")

print("ok")
