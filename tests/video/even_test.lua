-- Odd sizes into H.264 (4:2:0): padded with the background colour or
-- cropped to even, and said; other outputs keep the odd size.

local here = arg[0]:match("^(.*)/[^/]*$") or "."
package.path = here .. "/?.lua;" .. package.path
local C = require("common").setup(arg)
local H = C.H

-- 33x17 in 4:4:4, which stores odd sizes as they are.
local odd = C.generate("odd.mkv", "-f lavfi -i testsrc2=size=34x18:rate=10 -t 1 -vf format=yuv444p,crop=33:17 "
  .. "-c:v ffv1")
local input_luma = C.pixels(odd, "gray")

-- Luma of frame `f` at (x, y) in a string of width x height frames.
local function luma(data, width, height, f, x, y)
  return data:byte(f * width * height + y * width + x + 1)
end

-- Mean difference of the input's luma and an output's over the input's
-- top-left `width` x `height`, the output shifted right by `shift` pixels.
local function content_difference(out, out_width, out_height, width, height, shift)
  local total, n = 0, 0
  for f = 0, 9 do
    for y = 0, height - 1 do
      for x = 0, width - 1 - shift do
        total = total + math.abs(luma(input_luma, 33, 17, f, x, y) - luma(out, out_width, out_height, f, x + shift, y))
        n = n + 1
      end
    end
  end
  return total / n
end

H.case("pad and crop make H.264 of even size, with the drawing where it was", function()
  local dir = H.fresh_dir(C.work .. "/even")
  H.equal(C.streams(odd, "v:0", "width")[1].width, 33, "the input is odd")
  local red_luma = math.floor(0.299 * 255 + 0.5)
  local cases = {
    -- output, options, size, note
    { "pad.mp4", { quality = 100, background = 0xFF0000 }, 34, 18, "padded to 34x18 with #FF0000" },
    { "default.mkv", { quality = 100 }, 34, 18, "padded to 34x18 with #FFFFFF" },
    { "crop.mp4", { quality = 100, even = "crop" }, 32, 16, "cropped to 32x16" },
    { "crop.mov", { even = "crop" }, 32, 16, "cropped to 32x16" },
  }
  for _, case in ipairs(cases) do
    local name, options, width, height, said = case[1], case[2], case[3], case[4], case[5]
    local out = dir .. "/" .. name
    local note, info, count = C.through(odd, out, nil, options)
    H.check(note ~= nil, name .. ": refused: " .. tostring(info))
    H.equal(count, 10, name .. ": frames")
    H.check(note and note:find(said, 1, true) ~= nil, name .. ": note " .. tostring(note))
    H.check(note:find("33x17", 1, true) ~= nil, name .. ": the note gives the size")
    H.equal(C.note_lines(note), 1, name .. ": lines of the note")
    local stream = C.streams(out, "v:0", "width,height,pix_fmt,codec_name")[1]
    H.equal(stream.codec_name, "h264", name .. ": codec")
    H.equal(stream.pix_fmt, "yuv420p", name .. ": pixels")
    H.equal(stream.width, width, name .. ": width")
    H.equal(stream.height, height, name .. ": height")
    local out_luma = C.pixels(out, "gray")
    H.equal(#out_luma, width * height * 10, name .. ": decoded bytes")
    -- The drawing keeps its place: far closer than one pixel to the side.
    local inner_w, inner_h = math.min(width, 33), math.min(height, 17)
    local difference = content_difference(out_luma, width, height, inner_w, inner_h, 0)
    local shifted = content_difference(out_luma, width, height, inner_w, inner_h, 1)
    H.check(difference < 4 and shifted > 4 * difference,
      ("%s: luma differs by %.2f in place, %.2f one pixel over"):format(name, difference, shifted))
    if width > 33 then
      -- The added column and row are the background.
      local expected = options.background and red_luma or 255
      for f = 0, 9 do
        for y = 0, height - 1 do
          local value = luma(out_luma, width, height, f, 33, y)
          H.check(math.abs(value - expected) <= 2, ("%s: padding at (33, %d) is %d, not %d"):format(name, y, value,
            expected))
        end
        for x = 0, width - 1 do
          local value = luma(out_luma, width, height, f, x, 17)
          H.check(math.abs(value - expected) <= 2, ("%s: padding at (%d, 17) is %d"):format(name, x, value))
        end
      end
    end
  end
  H.equal(C.leftovers(dir), "", "temporary files left")
end)

H.case("outputs that take odd sizes keep them, without a note", function()
  local dir = H.fresh_dir(C.work .. "/odd")
  for _, case in ipairs({ { "odd.webm", {} }, { "odd.gif", {} }, { "lossless.mkv", { lossless = true } } }) do
    local out = dir .. "/" .. case[1]
    H.equal(C.through(odd, out, nil, case[2]), false, case[1] .. ": note")
    local stream = C.streams(out, "v:0", "width,height")[1]
    H.equal(stream.width, 33, case[1] .. ": width")
    H.equal(stream.height, 17, case[1] .. ": height")
  end
end)

H.case("the even choice and the background are checked", function()
  local reader = assert(C.video.open(odd))
  for _, options in ipairs({ { even = "stretch" }, { background = 0x1000000 }, { background = -1 },
    { audio = "drop" } }) do
    local ok, problem = pcall(C.video.create, C.work .. "/bad.mp4", reader, options)
    H.check(not ok and problem:match("bad argument"), "refused as a mistake: " .. tostring(problem))
  end
  reader:close()
  H.equal(C.leftovers(C.work), "", "temporary files left")
end)

H.finish()
