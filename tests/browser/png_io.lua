-- Pixels in and out of PNG files for the browser test, through the project's
-- own image module (LUA_CPATH points at the build), so the test's Python needs
-- no image library.
--   lua5.1 png_io.lua decode FILE            -> "W H\n" then W*H*4 bytes, blue green red alpha
--   lua5.1 png_io.lua encode W H FILE < bytes   (same byte order)
local image = require "kelvane_image"
local mode = arg[1]
if mode == "decode" then
  local picture = assert(image.load(arg[2]))
  io.stdout:write(picture:width(), " ", picture:height(), "\n", picture:bytes())
elseif mode == "encode" then
  local width, height = tonumber(arg[2]), tonumber(arg[3])
  local picture = assert(image.from_bytes(io.stdin:read("*a"), width, height))
  assert(picture:save_png(arg[4]))
else
  error("usage: png_io.lua decode FILE | encode W H FILE")
end
