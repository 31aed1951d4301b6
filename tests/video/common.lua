-- What the video module's tests share: the harness of the host tests, the
-- module itself, inputs made with ffmpeg, ffprobe's view of a file, and a
-- script's copy of a video through a reader and a writer.

local here = arg[0]:match("^(.*)/[^/]*$") or "."
package.path = here .. "/../host/?.lua;" .. package.path
local H = require "harness"

local C = { H = H }

function C.setup(arguments)
  local config = H.setup(arguments)
  C.config = config
  C.video = require "kelvane_video"
  C.work = H.fresh_dir(config.work)
  C.ffmpeg = config.ffmpeg or "ffmpeg"
  C.ffprobe = config.ffprobe or "ffprobe"
  C.lua = H.q(config.lua or "lua5.1")
  return C
end

-- A file made by ffmpeg from `args` (inputs and output options).
function C.generate(name, args)
  local path = C.work .. "/" .. name
  H.sh(H.q(C.ffmpeg) .. " -v error -y " .. args .. " " .. H.q(path))
  return path
end

-- ffprobe's fields of the streams `selector` picks, one table per stream
-- (side data inside a stream left out).
function C.streams(path, selector, entries)
  local out = H.sh(H.q(C.ffprobe) .. " -v error" .. (selector and (" -select_streams " .. selector) or "")
    .. " -show_entries stream=" .. entries .. " -of default " .. H.q(path))
  local list = {}
  for block in out:gmatch("%[STREAM%]\n(.-)%[/STREAM%]") do
    block = block:gsub("%[SIDE_DATA%].-%[/SIDE_DATA%]\n?", "")
    local fields = {}
    for key, value in block:gmatch("([%w_:]+)=([^\n]*)") do fields[key] = tonumber(value) or value end
    list[#list + 1] = fields
  end
  return list
end

-- Frames of the first video stream, by decoding them.
function C.count_frames(path)
  return tonumber(H.sh(H.q(C.ffprobe) .. " -v error -count_frames -select_streams v:0 -show_entries "
    .. "stream=nb_read_frames -of csv=p=0 " .. H.q(path)))
end

-- The rotation a file stores beside its first video stream, or nil.
function C.stored_rotation(path)
  local out = H.sh(H.q(C.ffprobe) .. " -v error -select_streams v:0 -show_entries stream_side_data=rotation "
    .. "-of default=noprint_wrappers=1 " .. H.q(path))
  return tonumber(out:match("rotation=(%-?%d+)"))
end

-- The decoded frames of a file as one string of `pixel_format` pixels.
function C.pixels(path, pixel_format, extra)
  return H.sh(H.q(C.ffmpeg) .. " -v error -i " .. H.q(path) .. " " .. (extra or "") .. " -f rawvideo -pix_fmt "
    .. pixel_format .. " -")
end

-- Mean absolute difference of two equal-length byte strings.
function C.mean_difference(a, b)
  H.equal(#a, #b, "bytes to compare")
  local total = 0
  for i = 1, #a do total = total + math.abs(a:byte(i) - b:byte(i)) end
  return total / #a
end

-- Temporary files a writer may leave: its output's part and spill files.
function C.leftovers(dir)
  local left = {}
  for _, name in ipairs(H.list_dir(dir)) do
    if name:match("%.part%-") or name:match("%.frames%-") then left[#left + 1] = name end
  end
  return table.concat(left, " ")
end

-- Copies `input` to `output` through the module, frame by frame, as a
-- script does: returns the note (or false), the reader's info and the frame
-- count; or nil and the refusal.
function C.through(input, output, open_options, create_options)
  local reader = assert(C.video.open(input, open_options))
  local info = reader:info()
  local writer, note = C.video.create(output, reader, create_options)
  if not writer then
    reader:close()
    return nil, note
  end
  local img = H.image.new(info.width, info.height)
  local count = 0
  while true do
    local pts, problem = reader:read(img)
    if pts == nil then error(problem, 2) end
    if not pts then break end
    assert(writer:write(img, pts))
    count = count + 1
  end
  assert(writer:finish())
  reader:close()
  return note or false, info, count
end

-- Number of lines of a note (0 for none).
function C.note_lines(note)
  if not note then return 0 end
  local n = 0
  for _ in (note .. "\n"):gmatch("([^\n]*)\n") do n = n + 1 end
  return n
end

return C
