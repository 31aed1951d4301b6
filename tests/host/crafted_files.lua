-- Small picture files written byte by byte for the loader tests, for the
-- shapes no ordinary tool writes: one-colour lossless WebPs of any size that
-- take a few bytes, TIFFs whose strips may share their data, and flat CMYK
-- JPEGs with or without Adobe's marker. Each writer follows the format's own
-- description and shares no code with the loaders. Pure Lua 5.1 arithmetic.

local C = {}

local function le16(v) return string.char(v % 256, math.floor(v / 256) % 256) end
local function le32(v)
  return string.char(v % 256, math.floor(v / 256) % 256, math.floor(v / 65536) % 256,
    math.floor(v / 16777216) % 256)
end
local function be16(v) return string.char(math.floor(v / 256) % 256, v % 256) end

-- Bits packed from the lowest bit of each byte up (WebP lossless).
local function lsb_writer()
  local bytes, current, used = {}, 0, 0
  local w = {}
  function w.put(value, count)
    for i = 0, count - 1 do
      local bit = math.floor(value / 2 ^ i) % 2
      current = current + bit * 2 ^ used
      used = used + 1
      if used == 8 then
        bytes[#bytes + 1] = string.char(current)
        current, used = 0, 0
      end
    end
  end
  function w.finish()
    if used > 0 then bytes[#bytes + 1] = string.char(current) end
    return table.concat(bytes)
  end
  return w
end

-- A lossless WebP of `width` x `height` pixels all of one colour, given as
-- alpha, red, green, blue bytes. Every prefix code holds a single symbol, so
-- a pixel takes no bits at all: the file stays a few dozen bytes whatever
-- its size, and a decoder must still write every pixel.
function C.webp_one_colour(width, height, a, r, g, b)
  local bits = lsb_writer()
  bits.put(0x2f, 8)  -- signature
  bits.put(width - 1, 14)
  bits.put(height - 1, 14)
  bits.put(a == 255 and 0 or 1, 1)  -- alpha is used
  bits.put(0, 3)  -- version
  bits.put(0, 1)  -- no transform
  bits.put(0, 1)  -- no colour cache
  bits.put(0, 1)  -- no meta prefix codes
  -- Five simple prefix codes of one 8-bit symbol: green, red, blue, alpha,
  -- distance.
  for _, symbol in ipairs({ g, r, b, a, 0 }) do
    bits.put(1, 1)  -- simple code
    bits.put(0, 1)  -- one symbol
    bits.put(1, 1)  -- of 8 bits
    bits.put(symbol, 8)
  end
  local data = bits.finish()
  if #data % 2 == 1 then data = data .. "\0" end
  local chunk = "VP8L" .. le32(#data) .. data
  return "RIFF" .. le32(4 + #chunk) .. "WEBP" .. chunk
end

-- A little-endian grey 8-bit TIFF, uncompressed, `rows_per_strip` rows a
-- strip. `row(y)` gives row y's bytes. `form` "shared": every strip points
-- at the first strip's bytes, which alone are stored; "short": each strip
-- stores its first row alone, too little for its rows.
function C.tiff_grey(width, height, rows_per_strip, row, form)
  local shared = form == "shared"
  local strips = math.ceil(height / rows_per_strip)
  local data, offsets, counts = {}, {}, {}
  local header = 8
  local position = header
  for s = 0, strips - 1 do
    local rows = {}
    for y = s * rows_per_strip, math.min(height, (s + 1) * rows_per_strip) - 1 do rows[#rows + 1] = row(y) end
    local bytes = form == "short" and rows[1] or table.concat(rows)
    if shared and s > 0 then
      offsets[#offsets + 1], counts[#counts + 1] = offsets[1], #bytes
    else
      data[#data + 1] = bytes
      offsets[#offsets + 1], counts[#counts + 1] = position, #bytes
      position = position + #bytes
    end
  end
  if position % 2 == 1 then
    data[#data + 1] = "\0"
    position = position + 1
  end
  -- The strip arrays follow the pixel data, the directory follows them.
  local offsets_at = position
  local counts_at = offsets_at + 4 * strips
  local ifd_at = counts_at + 4 * strips
  local function long_array(values)
    local t = {}
    for i, v in ipairs(values) do t[i] = le32(v) end
    return table.concat(t)
  end
  local entries = {}
  local function entry(tag, kind, count, value)
    entries[#entries + 1] = le16(tag) .. le16(kind) .. le32(count) .. value
  end
  local SHORT, LONG = 3, 4
  local function short(v) return le16(v) .. "\0\0" end
  entry(256, LONG, 1, le32(width))
  entry(257, LONG, 1, le32(height))
  entry(258, SHORT, 1, short(8))
  entry(259, SHORT, 1, short(1))  -- no compression
  entry(262, SHORT, 1, short(1))  -- black is zero
  entry(273, LONG, strips, strips == 1 and le32(offsets[1]) or le32(offsets_at))
  entry(277, SHORT, 1, short(1))
  entry(278, LONG, 1, le32(rows_per_strip))
  entry(279, LONG, strips, strips == 1 and le32(counts[1]) or le32(counts_at))
  local ifd = le16(#entries) .. table.concat(entries) .. le32(0)
  return "II*\0" .. le32(ifd_at) .. table.concat(data) .. long_array(offsets) .. long_array(counts) .. ifd
end

-- Bits packed from the highest bit of each byte down, with JPEG's byte
-- stuffing (a 0 after every 0xFF) and 1 bits padding the last byte.
local function jpeg_bits()
  local bytes, current, used = {}, 0, 0
  local w = {}
  local function flush_byte()
    bytes[#bytes + 1] = string.char(current)
    if current == 255 then bytes[#bytes + 1] = "\0" end
    current, used = 0, 0
  end
  function w.put(value, count)
    for i = count - 1, 0, -1 do
      current = current * 2 + math.floor(value / 2 ^ i) % 2
      used = used + 1
      if used == 8 then flush_byte() end
    end
  end
  function w.finish()
    while used > 0 do w.put(1, 1) end
    return table.concat(bytes)
  end
  return w
end

local function segment(marker, data) return "\255" .. string.char(marker) .. be16(#data + 2) .. data end

-- A baseline four-component JPEG (plain CMYK, no colour transform) of 8 x 8
-- blocks, each flat: `blocks` lists the blocks left to right, each the four
-- stored samples { C, M, Y, K }. With quantisation 1 a flat block is its DC
-- coefficient alone, so the samples decode exactly. `adobe` adds Adobe's
-- APP14 marker (transform 0), by which readers take the samples as inverted.
function C.jpeg_flat_cmyk(blocks, adobe)
  local width, height = 8 * #blocks, 8
  local parts = { "\255\216" }
  if adobe then
    parts[#parts + 1] = segment(0xEE, "Adobe" .. be16(100) .. be16(0) .. be16(0) .. "\0")
  end
  parts[#parts + 1] = segment(0xDB, "\0" .. string.rep("\1", 64))
  local frame = "\8" .. be16(height) .. be16(width) .. "\4"
  for id = 1, 4 do frame = frame .. string.char(id, 0x11, 0) end
  parts[#parts + 1] = segment(0xC0, frame)
  -- DC table 0: categories 0 to 11, all codes of 4 bits. AC table 0: the end
  -- of block alone, one bit.
  local dc_lengths = "\0\0\0" .. string.char(12) .. string.rep("\0", 12)
  local dc_symbols = ""
  for c = 0, 11 do dc_symbols = dc_symbols .. string.char(c) end
  local ac_lengths = "\1" .. string.rep("\0", 15)
  parts[#parts + 1] = segment(0xC4, "\0" .. dc_lengths .. dc_symbols .. "\16" .. ac_lengths .. "\0")
  local scan = "\4"
  for id = 1, 4 do scan = scan .. string.char(id, 0x00) end
  parts[#parts + 1] = segment(0xDA, scan .. "\0\63\0")
  local bits = jpeg_bits()
  local previous = { 0, 0, 0, 0 }
  for _, samples in ipairs(blocks) do
    for c = 1, 4 do
      local dc = 8 * (samples[c] - 128)
      local diff = dc - previous[c]
      previous[c] = dc
      local magnitude = math.abs(diff)
      local category = 0
      while magnitude >= 2 ^ category do category = category + 1 end
      bits.put(category, 4)
      if category > 0 then
        -- Negative differences are sent as diff - 1 in `category` bits.
        bits.put(diff > 0 and diff or diff + 2 ^ category - 1, category)
      end
      bits.put(0, 1)  -- end of block
    end
  end
  parts[#parts + 1] = bits.finish()
  parts[#parts + 1] = "\255\217"
  return table.concat(parts)
end

return C
