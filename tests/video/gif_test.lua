-- GIF output: one palette made from all the frames, as FFmpeg's own
-- palettegen and paletteuse make it in one graph, but without keeping the
-- frames in memory; nothing is left beside the output.

local here = arg[0]:match("^(.*)/[^/]*$") or "."
package.path = here .. "/?.lua;" .. package.path
local C = require("common").setup(arg)
local H = C.H

-- BGRA frames stored losslessly, so that the module and ffmpeg start from
-- the same pixels; a second part of the picture fades in halfway, so a
-- palette made from the first frames alone would miss its colours.
local source = C.generate("source.mkv", "-f lavfi -i testsrc2=size=80x60:rate=10 -f lavfi "
  .. "-i color=c=0x20c080:size=80x60:rate=10 -filter_complex "
  .. "\"[1]format=bgra,fade=in:st=1:d=0.5:alpha=1[top];[0]format=bgra[bottom];[bottom][top]overlay,format=bgra\" "
  .. "-t 2 -c:v ffv1 -pix_fmt bgra")

H.case("the GIF equals FFmpeg's one-graph palette output, frame for frame", function()
  local out = C.work .. "/drawn.gif"
  local note, _, count = C.through(source, out)
  H.equal(note, false, "note")
  H.equal(count, 20, "frames written")
  local reference = C.generate("reference.gif", "-i " .. H.q(source) .. " -filter_complex "
    .. "\"split[a][b];[a]palettegen=reserve_transparent=1:stats_mode=full[p];[b][p]paletteuse=alpha_threshold=128\"")
  local ours, theirs = C.pixels(out, "bgra"), C.pixels(reference, "bgra")
  H.equal(#ours, 80 * 60 * 4 * 20, "decoded bytes")
  H.check(ours == theirs, "the frames differ from FFmpeg's palette output")
  H.equal(C.streams(out, "v:0", "codec_name")[1].codec_name, "gif", "codec")
  H.equal(C.leftovers(C.work), "", "temporary files left")
end)

H.case("an aborted or failed GIF leaves neither output nor spill file", function()
  local dir = H.fresh_dir(C.work .. "/aborted")
  local reader = assert(C.video.open(source))
  local writer = assert(C.video.create(dir .. "/out.gif", reader))
  local img = H.image.new(80, 60)
  for _ = 1, 5 do assert(writer:write(img, assert(reader:read(img)))) end
  H.check(C.leftovers(dir):match("%.frames%-") ~= nil, "the frames are spilled while writing")
  writer:abort()
  reader:close()
  H.equal(table.concat(H.list_dir(dir), " "), "", "files left after abort")

  -- A spill that cannot grow: the write fails cleanly, and nothing stays.
  local full = H.fresh_dir(C.work .. "/full")
  local script = table.concat({
    "package.cpath = " .. ("%q"):format(C.config.host_dir .. "/?.so;") .. " .. package.cpath",
    "local video, image = require 'kelvane_video', require 'kelvane_image'",
    "local r = assert(video.open(" .. ("%q"):format(source) .. "))",
    "local w = assert(video.create(" .. ("%q"):format(full .. "/out.gif") .. ", r))",
    "local img = image.new(80, 60)",
    "while true do local pts = r:read(img); if not pts then break end",
    "  local ok, problem = w:write(img, pts); if not ok then print(problem) os.exit(0) end end",
    "local ok, problem = w:finish(); print(ok and 'finished' or problem)",
  }, "\n")
  H.write_file(C.work .. "/full.lua", script)
  local _, out = H.run("ulimit -f 4; trap '' XFSZ; " .. C.lua .. " " .. H.q(C.work .. "/full.lua"))
  H.check(out:match("cannot write") ~= nil, "the failure is said: " .. out)
  H.equal(table.concat(H.list_dir(full), " "), "", "files left after a failed write")
end)

-- One second of 320x240 test picture, repeated: the palette's statistics
-- count each colour once, so that what could grow with the length is only
-- what is kept of the frames.
local second = C.generate("second.mkv", "-f lavfi -i testsrc2=size=320x240:rate=25 -t 1 -c:v ffv1 -pix_fmt bgra")

-- Peak resident memory of a process that writes `seconds` of that video to
-- `name`, as the process itself reports it at the end.
local function peak_kb(seconds, name)
  local input = C.generate(("long-%d.mkv"):format(seconds),
    ("-stream_loop %d -i %s -c copy"):format(seconds - 1, H.q(second)))
  local script = table.concat({
    "package.cpath = " .. ("%q"):format(C.config.host_dir .. "/?.so;") .. " .. package.cpath",
    "local video, image = require 'kelvane_video', require 'kelvane_image'",
    "local r = assert(video.open(" .. ("%q"):format(input) .. "))",
    "local w = assert(video.create(" .. ("%q"):format(C.work .. "/" .. name) .. ", r))",
    "local img, n = image.new(320, 240), 0",
    "while true do local pts, problem = r:read(img); assert(pts ~= nil, problem); if not pts then break end",
    "  assert(w:write(img, pts)) n = n + 1 end",
    "assert(w:finish())",
    "local status = io.open('/proc/self/status'):read('*a')",
    "print(n, status:match('VmHWM:%s*(%d+)'))",
  }, "\n")
  H.write_file(C.work .. "/peak.lua", script)
  -- Under AddressSanitizer freed memory waits in a quarantine of 256 MB,
  -- which would look like growth: the child frees at once instead.
  local sanitizer = ""
  if (os.getenv("LD_PRELOAD") or ""):find("asan", 1, true) then
    local given = os.getenv("ASAN_OPTIONS")
    sanitizer = "ASAN_OPTIONS=" .. H.q("quarantine_size_mb=0:thread_local_quarantine_size_kb=0"
      .. (given and given ~= "" and (":" .. given) or "")) .. " "
  end
  local out = H.sh(sanitizer .. C.lua .. " " .. H.q(C.work .. "/peak.lua"))
  local frames, kb = out:match("^(%d+)%s+(%d+)")
  H.equal(tonumber(frames), seconds * 25, "frames of " .. name)
  return tonumber(kb)
end

H.case("memory does not grow with the GIF's length", function()
  -- Keeping every frame, as a one-graph palette does, would add 300 KB a
  -- frame: 270 MB between these two lengths.
  local short, long = peak_kb(4, "short.gif"), peak_kb(40, "long.gif")
  H.check(long - short < 40 * 1024, ("peak %d KB for 4 s, %d KB for 40 s"):format(short, long))
  H.equal(C.count_frames(C.work .. "/long.gif"), 1000, "frames in the long GIF")
  H.equal(C.leftovers(C.work), "", "temporary files left")
end)

H.finish()
