-- A deliberately plain PNG writer for loader tests: every colour type and bit
-- depth, PLTE and tRNS, uncompressed (stored) deflate blocks. It shares no
-- code with the loader it checks. Pure Lua 5.1 arithmetic, no bit library.

local W = {}

local XOR8 = {}
for a = 0, 255 do
  local row = {}
  for b = 0, 255 do
    local r, place, x, y = 0, 1, a, b
    for _ = 1, 8 do
      if x % 2 ~= y % 2 then r = r + place end
      x, y, place = math.floor(x / 2), math.floor(y / 2), place * 2
    end
    row[b] = r
  end
  XOR8[a] = row
end

local function xor32(a, b)
  local r, place = 0, 1
  for _ = 1, 4 do
    r = r + XOR8[a % 256][b % 256] * place
    a, b, place = math.floor(a / 256), math.floor(b / 256), place * 256
  end
  return r
end

local CRC_TABLE = {}
for n = 0, 255 do
  local c = n
  for _ = 1, 8 do
    if c % 2 == 1 then c = xor32(0xEDB88320, math.floor(c / 2)) else c = math.floor(c / 2) end
  end
  CRC_TABLE[n] = c
end

local function crc32(data)
  local c = 0xFFFFFFFF
  for i = 1, #data do
    c = xor32(CRC_TABLE[XOR8[c % 256][data:byte(i)]], math.floor(c / 256))
  end
  return xor32(c, 0xFFFFFFFF)
end

local function be32(v)
  return string.char(math.floor(v / 16777216) % 256, math.floor(v / 65536) % 256,
    math.floor(v / 256) % 256, v % 256)
end

local function be16(v)
  return string.char(math.floor(v / 256) % 256, v % 256)
end

-- One chunk with its length and CRC.
function W.chunk(kind, data)
  return be32(#data) .. kind .. data .. be32(crc32(kind .. data))
end

-- zlib stream of stored (uncompressed) deflate blocks.
local function zlib_stored(data)
  local parts = { string.char(0x78, 0x01) }
  local pos = 1
  repeat
    local piece = data:sub(pos, pos + 65534)
    pos = pos + #piece
    local final = pos > #data and 1 or 0
    local len = #piece
    parts[#parts + 1] = string.char(final, len % 256, math.floor(len / 256),
      (65535 - len) % 256, math.floor((65535 - len) / 256)) .. piece
  until pos > #data
  local s1, s2 = 1, 0
  for i = 1, #data do
    s1 = (s1 + data:byte(i)) % 65521
    s2 = (s2 + s1) % 65521
  end
  parts[#parts + 1] = be16(s2) .. be16(s1)
  return table.concat(parts)
end

local CHANNELS = { [0] = 1, [2] = 3, [3] = 1, [4] = 2, [6] = 4 }

-- Packs one row of samples (PNG channel order) at the given bit depth.
local function pack_row(samples, depth)
  if depth == 16 then
    local out = {}
    for i, v in ipairs(samples) do out[i] = be16(v) end
    return table.concat(out)
  elseif depth == 8 then
    return string.char(unpack(samples))
  end
  local out, acc, used = {}, 0, 0
  for _, v in ipairs(samples) do
    acc = acc * 2 ^ depth + v
    used = used + depth
    if used == 8 then
      out[#out + 1] = string.char(acc)
      acc, used = 0, 0
    end
  end
  if used > 0 then out[#out + 1] = string.char(acc * 2 ^ (8 - used)) end
  return table.concat(out)
end

-- desc: width, height, color_type, bit_depth, rows (tables of samples),
-- palette ({r, g, b} entries), trns (samples for types 0 and 2, alphas for 3).
function W.encode(desc)
  local channels = CHANNELS[desc.color_type]
  assert(channels, "unknown colour type")
  local raw = {}
  for y = 1, desc.height do
    local row = desc.rows[y]
    assert(#row == desc.width * channels, "row " .. y .. " has the wrong number of samples")
    raw[#raw + 1] = string.char(0) .. pack_row(row, desc.bit_depth)
  end
  local parts = {
    string.char(0x89) .. "PNG\r\n" .. string.char(0x1a) .. "\n",
    W.chunk("IHDR", be32(desc.width) .. be32(desc.height)
      .. string.char(desc.bit_depth, desc.color_type, 0, 0, 0)),
  }
  if desc.palette then
    local p = {}
    for i, entry in ipairs(desc.palette) do p[i] = string.char(entry[1], entry[2], entry[3]) end
    parts[#parts + 1] = W.chunk("PLTE", table.concat(p))
  end
  if desc.trns then
    local t = {}
    for i, v in ipairs(desc.trns) do
      t[i] = desc.color_type == 3 and string.char(v) or be16(v)
    end
    parts[#parts + 1] = W.chunk("tRNS", table.concat(t))
  end
  parts[#parts + 1] = W.chunk("IDAT", zlib_stored(table.concat(raw)))
  parts[#parts + 1] = W.chunk("IEND", "")
  return table.concat(parts)
end

return W
