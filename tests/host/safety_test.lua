-- The image module under hostile files and hostile conditions: pictures that
-- would take the machine (refused from their header, before decoding, with
-- a small resident set), the modes of saved files under concurrent saves,
-- and signals and the file size limit during saves and videos (nothing left
-- behind). Each measured or signalled run is a child interpreter of its own.

local here = arg[0]:match("^(.*)/[^/]*$") or "."
package.path = here .. "/?.lua;" .. package.path
local H = require "harness"
local config = H.setup(arg)
local image = H.image
local C = require "crafted_files"
local work = H.fresh_dir(config.work)
local lua = config.interpreter

local MiB = 1024 * 1024

-- Runs `body` (Lua source) in a child interpreter that has the modules on
-- its path, after `shell_setup` (such as a umask or ulimit). Returns the
-- exit status and what it printed.
local function child(name, body, shell_setup)
  local script = work .. "/" .. name .. ".lua"
  H.write_file(script, ("package.cpath = %q .. '/?.so;' .. package.cpath\n"):format(config.host_dir) .. body)
  local status, out, err = H.run((shell_setup or "true") .. "; " .. H.q(lua) .. " " .. H.q(script))
  return status, out, err
end

-- The peak resident set of the running process, in bytes, as child scripts
-- print it.
local PEAK_RSS = [[
local function peak()
  for line in io.lines("/proc/self/status") do
    local kib = line:match("^VmHWM:%s*(%d+)")
    if kib then return tonumber(kib) * 1024 end
  end
end
]]

-- A grey PNG of zeros, `width` x `height`, compressed by gzip -9. A zlib
-- stream is gzip's deflate data with another header and trailer; the
-- Adler-32 of n zero bytes is (n mod 65521) * 65536 + 1. gzip's own trailer
-- holds the CRC-32 of its input, the CRC that PNG chunks carry.
local function be32(v)
  return string.char(math.floor(v / 16777216) % 256, math.floor(v / 65536) % 256, math.floor(v / 256) % 256, v % 256)
end
local function le32_value(s, at)
  return s:byte(at) + s:byte(at + 1) * 256 + s:byte(at + 2) * 65536 + s:byte(at + 3) * 16777216
end
local function gzip_crc(path_of_data)
  local gz = H.sh("gzip -1 -c " .. H.q(path_of_data) .. " | tail -c 8 | od -An -tu1")
  local b = {}
  for n in gz:gmatch("%d+") do b[#b + 1] = tonumber(n) end
  return b[1] + b[2] * 256 + b[3] * 65536 + b[4] * 16777216
end
local function chunk(kind, data)
  local path = work .. "/chunk.bin"
  H.write_file(path, kind .. data)
  local crc = gzip_crc(path)
  os.remove(path)
  return be32(#data) .. kind .. data .. be32(crc)
end
local function png_of_zeros(width, height)
  local raw = (width + 1) * height  -- a filter byte before each row
  local gz = H.sh(("head -c %d /dev/zero | gzip -9 -n -c"):format(raw))
  -- gzip: 10 header bytes (no name with -n), deflate data, 8 trailer bytes.
  local deflate = gz:sub(11, #gz - 8)
  local adler = (raw % 65521) * 65536 + 1
  local zlib = "\120\218" .. deflate .. be32(adler)
  local ihdr = be32(width) .. be32(height) .. "\8\0\0\0\0"
  return "\137PNG\r\n\26\n" .. chunk("IHDR", ihdr) .. chunk("IDAT", zlib) .. chunk("IEND", "")
end

local BOMB_PNG = work .. "/bomb.png"
local SMALL_PNG = work .. "/zeros.png"
local BOMB_WEBP = work .. "/bomb.webp"
local SMALL_WEBP = work .. "/colour.webp"
local BOMB_TIFF = work .. "/bomb.tif"
local SMALL_TIFF = work .. "/strips.tif"
H.write_file(BOMB_PNG, png_of_zeros(23170, 23170))
H.write_file(SMALL_PNG, png_of_zeros(300, 200))
H.write_file(BOMB_WEBP, C.webp_one_colour(16383, 16383, 255, 10, 20, 30))
H.write_file(SMALL_WEBP, C.webp_one_colour(7, 5, 255, 10, 20, 30))
local function ramp(width) return function(y)
    local t = {}
    for x = 0, width - 1 do t[#t + 1] = string.char((x + 3 * y) % 256) end
    return table.concat(t)
  end
end
H.write_file(BOMB_TIFF, C.tiff_grey(8192, 8192, 8, ramp(8192), "shared"))
H.write_file(SMALL_TIFF, C.tiff_grey(9, 7, 2, ramp(9)))
local SHORT_TIFF = work .. "/short.tif"
H.write_file(SHORT_TIFF, C.tiff_grey(2048, 2048, 64, ramp(2048), "short"))

H.case("the crafted files are real pictures: small ones of each decode", function()
  local png = H.load(SMALL_PNG)
  H.equal(table.concat({ png:size() }, "x"), "300x200", "PNG size")
  H.equal(table.concat({ png:get(299, 199) }, ","), "0,0,0,255", "PNG corner")
  local webp = H.load(SMALL_WEBP)
  H.equal(table.concat({ webp:size() }, "x"), "7x5", "WebP size")
  H.equal(table.concat({ webp:get(6, 4) }, ","), "30,20,10,255", "WebP pixel (B,G,R,A)")
  local tiff = H.load(SMALL_TIFF)
  H.equal(table.concat({ tiff:size() }, "x"), "9x7", "TIFF size")
  local v = (8 + 3 * 6) % 256
  H.equal(table.concat({ tiff:get(8, 6) }, ","), ("%d,%d,%d,255"):format(v, v, v), "TIFF pixel")
  H.check(#H.read_file(BOMB_PNG) < 700 * 1024, "the PNG bomb is not small: " .. #H.read_file(BOMB_PNG))
  H.equal(#H.read_file(BOMB_WEBP), 34, "WebP bomb bytes")
end)

-- Each bomb, through each entry point, refused in a fresh process whose
-- peak resident set stays far below the picture's own size.
local GiB = 1024 * MiB
local BOMBS = {
  { "PNG 23170x23170 over max_memory", BOMB_PNG, "{ max_memory = 2 * 1024^3 }", "23170x23170 pixels need about",
    "more than the 2.0 GiB allowed", 23170 * 23170 },
  { "PNG 23170x23170 over max_pixels", BOMB_PNG, "{ max_pixels = 100000000 }", "23170x23170 is 536848900 pixels",
    "more than the 100000000 allowed", nil },
  { "WebP 16383x16383 over max_memory", BOMB_WEBP, "{ max_memory = 1024^3 }", "16383x16383 pixels need about",
    "more than the 1.0 GiB allowed", 16383 * 16383 },
  { "TIFF with shared strips, no limits", BOMB_TIFF, "nil", "strips or tiles share data", "", nil },
  { "TIFF with too few strip bytes, no limits", SHORT_TIFF, "nil", "65536 bytes of strips or tiles cannot hold",
    "the 4194304 bytes it declares", nil },
}
local ENTRY_POINTS = {
  { "image.load", "image.load(path, limits)" },
  { "image.decode", "image.decode(io.open(path, 'rb'):read('*a'), path, limits)" },
  { "image.load_ahead", "image.load_ahead(path, limits):get()" },
}
for _, bomb in ipairs(BOMBS) do
  for _, entry in ipairs(ENTRY_POINTS) do
    H.case(("refuses the %s through %s before decoding"):format(bomb[1], entry[1]), function()
      local status, out, err = child("bomb", PEAK_RSS .. ([[
local image = require "kelvane_image"
local path, limits = %q, %s
local img, message = %s
print(tostring(img) .. "|" .. tostring(message) .. "|" .. peak())
]]):format(bomb[2], bomb[3], entry[2]))
      H.equal(status, 0, "child status (" .. tostring(err) .. ")")
      local img, message, rss = out:match("^(.-)|(.-)|(%d+)\n$")
      H.equal(img, "nil", "image (" .. out .. ")")
      H.check(message:sub(1, #bomb[2] + 2) == bomb[2] .. ": ", "message names the file: " .. message)
      H.check(message:find(bomb[4], 1, true) and message:find(bomb[5], 1, true), "message: " .. message)
      if bomb[6] then
        -- What it says is needed covers at least the drawing's 48 bytes a pixel.
        local amount, unit = message:match("need about ([%d.]+) (%a+)")
        local bytes = tonumber(amount) * ({ MiB = MiB, GiB = GiB })[unit]
        H.check(bytes >= 48 * bomb[6] * 0.999, "needed amount too small: " .. message)
      end
      -- The file itself and the interpreter, never the pixels (1 GiB and up).
      H.check(tonumber(rss) < 64 * MiB, "peak resident set " .. rss .. " bytes")
    end)
  end
end

H.case("pictures within the limits load, and the limits count from the header", function()
  local img = assert(image.load(SMALL_PNG, { max_pixels = 300 * 200, max_memory = 10 * MiB }))
  H.equal(img:width(), 300, "width")
  local none, message = image.load(SMALL_PNG, { max_pixels = 300 * 200 - 1 })
  H.equal(none, nil, "one pixel over")
  H.check(message:find("60000 pixels, more than the 59999 allowed", 1, true), message)
  -- 48 bytes a pixel alone are 2.75 MiB: a limit under that refuses.
  none, message = image.load(SMALL_PNG, { max_memory = 48 * 300 * 200 - 1 })
  H.equal(none, nil, "memory just under the drawing's")
  H.check(message:find("300x200 pixels need about", 1, true), message)
  -- Unknown keys are left to other readers of the same table.
  H.check(image.decode(H.read_file(SMALL_WEBP), "colour.webp", { max_pixels = 35, threads = 3 }), "other keys")
end)

H.case("bad limits are script mistakes", function()
  for _, limits in ipairs({ "{ max_pixels = 'many' }", "{ max_memory = -1 }", "{ max_memory = 0 }", "5" }) do
    local fn = assert(loadstring("local image, path = ...; return image.load(path, " .. limits .. ")"))
    local ok, problem = pcall(fn, image, SMALL_PNG)
    H.check(not ok and tostring(problem):find("bad argument #2", 1, true), limits .. ": " .. tostring(problem))
  end
end)

H.case("available_memory is the kernel's MemAvailable", function()
  local available = image.available_memory()
  local total
  for line in io.lines("/proc/meminfo") do
    total = total or tonumber(line:match("^MemTotal:%s*(%d+)"))
  end
  H.check(type(available) == "number" and available > 0 and available <= total * 1024,
    "available " .. tostring(available) .. " of " .. tostring(total) .. " KiB")
  H.equal(available % 1024, 0, "whole KiB")
end)

-- Modes: concurrent saves under a umask; the mask stays as it was.
local function modes_of(folder)
  local modes = {}
  for line in H.sh("cd " .. H.q(folder) .. " && stat -c '%a %n' *"):gmatch("[^\n]+") do
    local mode, name = line:match("^(%d+) (.*)$")
    modes[name] = mode
  end
  return modes
end

for _, case in ipairs({ { "022", "644" }, { "027", "640" } }) do
  H.case("concurrent saves under umask " .. case[1] .. " give mode " .. case[2] .. " and leave the mask", function()
    local folder = H.fresh_dir(work .. "/modes-" .. case[1])
    local status, out, err = child("modes", ([[
local image = require "kelvane_image"
local img = image.new(2, 2, 0xFF336699)
local extensions = { "png", "tif", "jpg", "webp" }
for round = 1, 40 do
  local saves = {}
  for i = 1, 32 do
    local copy = img:copy()
    saves[i] = assert(image.start_save(copy, ("%%s/%%d-%%d.%%s"):format(%q, round, i, extensions[i %% 4 + 1])))
  end
  for i = 1, 32 do assert(saves[i]:wait()) end
end
for line in io.lines("/proc/self/status") do
  local mask = line:match("^Umask:%%s*(%%d+)")
  if mask then print(mask) end
end
]]):format(folder), "umask " .. case[1])
    H.equal(status, 0, "child status (" .. tostring(err) .. ")")
    H.equal(out, "0" .. case[1] .. "\n", "umask after the saves")
    local count, wrong = 0, {}
    for name, mode in pairs(modes_of(folder)) do
      count = count + 1
      if mode ~= case[2] then wrong[#wrong + 1] = name .. " " .. mode end
    end
    H.equal(count, 40 * 32, "files saved")
    H.equal(table.concat(wrong, ", "), "", "files of another mode")
  end)
end

-- The race itself is rare to catch in the act; its cause is not. Under
-- strace, no thread calls umask once the module is loaded (where the kernel
-- does not report the mask, the one call is made while it loads).
local has_strace = H.run("command -v strace && strace -o /dev/null true") == 0
if has_strace then
  H.case("saves never call umask once the module is loaded", function()
    local folder = H.fresh_dir(work .. "/umask-calls")
    local trace = work .. "/umask-calls.txt"
    local script = work .. "/umask-calls.lua"
    H.write_file(script, ([[
package.cpath = %q .. '/?.so;' .. package.cpath
local image = require "kelvane_image"
io.open(%q)
local img = image.new(4, 4, 0xFF112233)
for _, extension in ipairs({ "png", "tif", "jpg", "webp" }) do
  local saves = {}
  for i = 1, 8 do saves[i] = assert(image.start_save(img:copy(), %q .. "/" .. i .. "." .. extension)) end
  for i = 1, 8 do assert(saves[i]:wait()) end
  assert(img:save(%q .. "/at-once." .. extension))
end
]]):format(config.host_dir, folder .. "/loaded-marker", folder, folder))
    H.sh("strace -f -e trace=umask,openat -o " .. H.q(trace) .. " " .. H.q(lua) .. " " .. H.q(script))
    local after_load, calls, marker = false, 0, false
    for line in io.lines(trace) do
      if line:find("loaded-marker", 1, true) then after_load, marker = true, true end
      if after_load and line:find("umask(", 1, true) then calls = calls + 1 end
    end
    H.check(marker, "the marker is not in the trace")
    H.equal(calls, 0, "umask calls after loading")
    H.equal(#H.list_dir(folder), 36, "files saved")
  end)
else
  print("skip the umask call trace: strace not installed or not permitted")
end

H.case("a replaced output keeps its permission bits, in every format", function()
  local folder = H.fresh_dir(work .. "/replace")
  local img = image.new(5, 4, 0xFF102030)
  for _, mode in ipairs({ "600", "640", "444" }) do
    for _, extension in ipairs({ "png", "jpg", "webp", "tif" }) do
      local path = ("%s/%s.%s"):format(folder, mode, extension)
      H.write_file(path, "old")
      H.sh("chmod " .. mode .. " " .. H.q(path))
      assert(img:save(path))
      H.equal(modes_of(folder)[mode .. "." .. extension], mode, path .. " mode")
      local back = H.load(path)
      H.equal(back:width(), 5, path .. " replaced")
    end
  end
  H.equal(#H.list_dir(folder), 12, "only the outputs in the folder")
end)

-- Signals. A child starts the work and says it is ready (READY()); the
-- parent waits (bounded) for that and for its temporary files, sends the
-- signal and collects the status.
local function signalled(name, body, signal, hidden_files, folder, twice)
  local script = work .. "/" .. name .. ".lua"
  local ready = work .. "/ready"
  os.remove(ready)
  H.write_file(script, ("package.cpath = %q .. '/?.so;' .. package.cpath\n"):format(config.host_dir)
    .. ("function READY() io.open(%q, 'w'):close() end\n"):format(ready) .. body)
  local command = ([[
%s %s & pid=$!
i=0
while [ $i -lt 500 ] && { [ ! -e %s ] || [ "$(ls -A %s | grep -c '^\.')" -lt %d ]; }; do
  sleep 0.02; i=$((i+1))
done
ls -A %s > %s
kill -%s $pid
%s
wait $pid
echo $?]]):format(H.q(lua), H.q(script), H.q(ready), H.q(folder), hidden_files, H.q(folder), H.q(work .. "/seen.txt"),
    signal, twice and ("sleep 0.3; kill -" .. signal .. " $pid") or "")
  local status, out = H.run(command)
  H.equal(status, 0, "shell status")
  return tonumber(out:match("(%d+)%s*$")), H.read_file(work .. "/seen.txt")
end

local SLOW_SAVE = [[
local image = require "kelvane_image"
local noise = io.open("/dev/urandom", "rb"):read(4096 * 2048 * 4)
local img = image.from_bytes(noise, 4096, 2048)
local saving = image.start_save(img, FOLDER .. "/drawing.tif", { compression = 9 })
]]
local WAIT_SAVE = [[
READY()
local ok, problem = saving:wait()
]]
local OPEN_WRITER = [[
local video = require "kelvane_video"
local reader = assert(video.open(INPUT))
local frame = image.new(reader:info().width, reader:info().height)
local writer = assert(video.create(FOLDER .. "/drawing.mkv", reader, { lossless = true }))
local pts = assert(reader:read(frame))
assert(writer:write(frame, pts))
]]
local WAIT_SIGNAL = [[
READY()
local deadline = image.clock() + 20
while not image.interrupted() and image.clock() < deadline do os.execute("sleep 0.02") end
]]
-- A script that never asks: the second signal ends the process.
local NEVER_ASKS = [[
READY()
local deadline = image.clock() + 20
while image.clock() < deadline do os.execute("sleep 0.02") end
]]
local REPORT = [[
local number = image.interrupted()
if video then assert(video.interrupted() == number, "the video module saw another signal") end
os.exit(number and 128 + number or 0)
]]

local clip = work .. "/clip.mkv"
local have_video = config.ffmpeg
  and H.run(H.q(config.ffmpeg) .. " -v error -y -f lavfi -i testsrc2=size=160x120:rate=10 -t 2 -c:v ffv1 "
    .. H.q(clip)) == 0

local SIGNAL_CASES = {
  { "a save", "HUP", SLOW_SAVE .. WAIT_SAVE, 1, false },
  { "a save", "TERM", SLOW_SAVE .. WAIT_SAVE, 1, false },
  { "a save", "INT", SLOW_SAVE .. WAIT_SAVE, 1, false },
  { "a video", "HUP", "local image = require 'kelvane_image'\n" .. OPEN_WRITER .. WAIT_SIGNAL, 1, true },
  { "a video and a save at once", "HUP", SLOW_SAVE .. OPEN_WRITER .. WAIT_SAVE, 2, true },
  -- The video module installs its handlers first here: the chain runs the
  -- other way.
  { "a save started after a video", "HUP", "local image = require 'kelvane_image'\n" .. OPEN_WRITER
    .. SLOW_SAVE:gsub("local image = require \"kelvane_image\"\n", "") .. WAIT_SAVE, 2, true },
  { "a save and a video, sent twice to a script that never asks", "HUP", SLOW_SAVE .. OPEN_WRITER .. NEVER_ASKS, 2,
    true, true },
  { "a save, sent twice to a script that never asks", "TERM", SLOW_SAVE .. NEVER_ASKS, 1, false, true },
}
local SIGNALS = { HUP = 1, INT = 2, TERM = 15 }
for _, case in ipairs(SIGNAL_CASES) do
  local name, signal, body, hidden, needs_video, twice = case[1], case[2], case[3], case[4], case[5], case[6]
  if needs_video and not have_video then
    print("skip SIG" .. signal .. " during " .. name .. ": no ffmpeg to make the input")
  else
    H.case(("SIG%s during %s leaves nothing behind and exits %d"):format(signal, name, 128 + SIGNALS[signal]),
      function()
        local folder = H.fresh_dir(work .. "/signal")
        local prelude = ("FOLDER, INPUT = %q, %q\n"):format(folder, clip)
        local status, seen = signalled("signal", prelude .. body .. REPORT, signal, hidden, folder, twice)
        -- The temporary files were there when the signal was sent.
        local temporaries = 0
        for line in seen:gmatch("[^\n]+") do
          if line:match("^%.drawing%.tif%.") or line:match("^%.drawing%.mkv%.part%-") then
            temporaries = temporaries + 1
          end
        end
        H.equal(temporaries, hidden, "temporary files when signalled (" .. seen:gsub("\n", " ") .. ")")
        H.equal(status, 128 + SIGNALS[signal], "exit status")
        H.equal(table.concat(H.list_dir(folder), " "), "", "files left")
      end)
  end
end

-- The file size limit: SIGXFSZ is ignored, so the write fails, its file is
-- removed and the script goes on to exit 1.
local FSIZE_CASES = {
  { "a save", [[
local image = require "kelvane_image"
local noise = io.open("/dev/urandom", "rb"):read(512 * 512 * 4)
local ok, problem = image.from_bytes(noise, 512, 512):save(FOLDER .. "/drawing.png")
print(problem)
os.exit(ok and 0 or 1)
]], false, "drawing.png: File too large" },
  { "a video", [[
local image = require "kelvane_image"
]] .. OPEN_WRITER .. [[
local ok, problem = true, nil
while ok do
  local got = reader:read(frame)
  if not got then break end
  ok, problem = writer:write(frame, got)
end
if ok then ok, problem = writer:finish() end
print(problem)
os.exit(ok and 0 or 1)
]], true, "drawing.mkv: " },
}
for _, case in ipairs(FSIZE_CASES) do
  if case[3] and not have_video then
    print("skip the file size limit during " .. case[1] .. ": no ffmpeg to make the input")
  else
    H.case("the file size limit during " .. case[1] .. " fails the write and leaves nothing", function()
      local folder = H.fresh_dir(work .. "/fsize")
      local status, out, err = child("fsize", ("FOLDER, INPUT = %q, %q\n"):format(folder, clip) .. case[2],
        "ulimit -f 64")
      H.equal(status, 1, "exit status (a signal death is 153; stderr: " .. tostring(err) .. ")")
      H.check(out:find(case[4], 1, true), "message: " .. out)
      H.equal(table.concat(H.list_dir(folder), " "), "", "files left")
    end)
  end
end

H.finish()
