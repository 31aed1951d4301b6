-- The Linux side's part of the cross-build comparison: the sample photo
-- decoded by the host module, and its prefiltered copy, as raw BGRA files
-- that every interpreter can read.
--
--   decode_photo.lua PHOTO.png PHOTO_DIR
local image = require "kelvane_image"

local source, dir = arg[1], arg[2]
assert(source and dir, "usage: decode_photo.lua PHOTO.png PHOTO_DIR")

local function write(name, data)
    local f = assert(io.open(dir .. "/" .. name, "wb"))
    f:write(data)
    f:close()
end

local photo = assert(image.load(source))
local w, h = photo:size()
local blurred = assert(photo:copy())
assert(blurred:maximum(1))
assert(blurred:blur(4))
write("photo.bgra", photo:bytes())
write("photo-blurred.bgra", blurred:bytes())
write("photo.size", w .. " " .. h)
