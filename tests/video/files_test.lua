-- The files a writer makes: an output that replaces a file keeps that file's
-- permission bits, a new one gets 0666 less the creation mask, and the
-- temporary files never outlive the writer.

local here = arg[0]:match("^(.*)/[^/]*$") or "."
package.path = here .. "/?.lua;" .. package.path
local C = require("common").setup(arg)
local H = C.H

local input = C.generate("input.mkv", "-f lavfi -i testsrc2=size=32x24:rate=10 -t 0.5 -c:v ffv1")

local function mode_of(path)
  return H.sh("stat -c %a " .. H.q(path)):match("%d+")
end

-- Writes `output` in a process of its own under `mask`.
local function write_under(mask, output)
  local script = table.concat({
    "package.cpath = " .. ("%q"):format(C.config.host_dir .. "/?.so;") .. " .. package.cpath",
    "local video, image = require 'kelvane_video', require 'kelvane_image'",
    "local r = assert(video.open(" .. ("%q"):format(input) .. "))",
    "local w = assert(video.create(" .. ("%q"):format(output) .. ", r))",
    "local img = image.new(32, 24)",
    "while true do local pts = r:read(img); if not pts then break end assert(w:write(img, pts)) end",
    "assert(w:finish())",
  }, "\n")
  H.write_file(C.work .. "/write.lua", script)
  H.sh("umask " .. mask .. "; " .. C.lua .. " " .. H.q(C.work .. "/write.lua"))
end

H.case("new outputs get 0666 less the mask; replaced ones keep their bits", function()
  local dir = H.fresh_dir(C.work .. "/modes")
  for _, case in ipairs({ { "027", "new.mp4", nil, "640" }, { "022", "new.gif", nil, "644" },
    { "022", "private.mp4", "600", "600" }, { "000", "shared.gif", "664", "664" },
    { "077", "readonly.webm", "444", "444" } }) do
    local mask, name, before, after = case[1], case[2], case[3], case[4]
    local out = dir .. "/" .. name
    if before then
      H.write_file(out, "old contents")
      H.sh("chmod " .. before .. " " .. H.q(out))
    end
    write_under(mask, out)
    H.equal(mode_of(out), after, name .. ": mode")
    H.equal(C.count_frames(out), 5, name .. ": the new video is in place")
  end
  H.equal(C.leftovers(dir), "", "temporary files left")
end)

H.finish()
