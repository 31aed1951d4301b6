-- What kelvane-sketch does with files that exist: an output that is an input
-- by any path is refused before any work, --no-clobber leaves existing
-- outputs alone, a read-only output needs --force. Every case checks the
-- bytes of every input afterwards, and what the folder holds.

local here = arg[0]:match("^(.*)/[^/]*$") or "."
package.path = here .. "/../host/?.lua;" .. package.path
local H = require "harness"
local config = H.setup(arg)
local work = H.fresh_dir(config.work)
local q = H.q

local scene = H.read_file(config.fixtures .. "/scene.png")
local map = H.read_file(config.fixtures .. "/scene-map.png")
assert(scene and map, "fixtures missing")

-- The drawing the tool makes of the scene, to tell a drawn output from an input.
local reference = work .. "/reference.png"
do
  local status, _, err = H.run(H.tool({ config.fixtures .. "/scene.png", reference }))
  assert(status == 0, "reference drawing: " .. tostring(err))
end
local drawn = H.read_file(reference)
assert(drawn ~= scene)

-- A small video, when ffmpeg is there to make one.
local video
if config.ffmpeg then
  video = work .. "/clip.mp4"
  H.sh(q(config.ffmpeg) .. " -v error -y -f lavfi -i testsrc2=size=64x48:rate=5 -t 1 -pix_fmt yuv420p "
    .. q(video))
  video = H.read_file(video)
end

-- Each case: the files to make in its folder (name -> bytes, or a link), the
-- command run there, the status it must end with, a pattern its standard
-- error must match, and what the files must hold afterwards (name -> bytes;
-- no other file may appear).
local cases = {
  { name = "the same path",
    files = { ["a.png"] = scene }, args = { "a.png", "a.png" }, status = 2, says = "a%.png is also an input",
    after = { ["a.png"] = scene } },
  { name = "another spelling of the same path",
    files = { ["a.png"] = scene, ["sub/b.png"] = scene }, args = { "a.png", "./sub/../a.png" }, status = 2,
    says = "the same file as the input a%.png", after = { ["a.png"] = scene, ["sub/b.png"] = scene } },
  { name = "a hard link to the input",
    files = { ["a.png"] = scene, ["link.png"] = { hard = "a.png" } }, args = { "a.png", "link.png" }, status = 2,
    says = "link%.png is the same file as the input a%.png", after = { ["a.png"] = scene, ["link.png"] = scene } },
  { name = "a symlink to the input",
    files = { ["a.png"] = scene, ["link.png"] = { soft = "a.png" } }, args = { "a.png", "link.png" }, status = 2,
    says = "same file", after = { ["a.png"] = scene, ["link.png"] = scene } },
  { name = "the input named through a symlink",
    files = { ["a.png"] = scene, ["link.png"] = { soft = "a.png" } }, args = { "link.png", "a.png" }, status = 2,
    says = "same file", after = { ["a.png"] = scene, ["link.png"] = scene } },
  { name = "a batch into its own folder",
    files = { ["d/a.png"] = scene, ["d/b.png"] = map }, args = { "d/a.png", "d/b.png", "d" }, status = 2,
    says = "d/a%.png is also an input", after = { ["d/a.png"] = scene, ["d/b.png"] = map } },
  { name = "two inputs whose drawings would share a name",
    files = { ["x/a.png"] = map, ["a.png"] = scene },
    args = { "x/a.png", "a.png", "out" }, status = 2, says = "would both be written to out/a%.png",
    after = { ["x/a.png"] = map, ["a.png"] = scene } },
  { name = "a batch whose drawing lands, through a symlink, on another input",
    files = { ["p/a.png"] = scene, ["r/z.png"] = map, ["q/a.png"] = { soft = "../r/z.png" } },
    args = { "p/a.png", "r/z.png", "q" }, status = 2, says = "q/a%.png is the same file as the input r/z%.png",
    after = { ["p/a.png"] = scene, ["r/z.png"] = map, ["q/a.png"] = map } },
  { name = "the map as the output",
    files = { ["a.png"] = scene, ["m.png"] = map }, args = { "--map", "m.png", "a.png", "m.png" }, status = 2,
    says = "m%.png is also an input", after = { ["a.png"] = scene, ["m.png"] = map } },
  { name = "a video onto itself", video = true,
    files = { ["v.mp4"] = video }, args = { "v.mp4", "v.mp4" }, status = 2, says = "v%.mp4 is also an input",
    after = { ["v.mp4"] = video } },
  { name = "a video onto a hard link of itself", video = true,
    files = { ["v.mp4"] = video, ["w.mp4"] = { hard = "v.mp4" } }, args = { "v.mp4", "w.mp4" }, status = 2,
    says = "same file", after = { ["v.mp4"] = video, ["w.mp4"] = video } },
  { name = "the progress file onto an input",
    files = { ["a.png"] = scene }, args = { "--progress", "./a.png", "a.png", "out.png" }, status = 2,
    says = "%-%-progress: %./a%.png is the same file as the input a%.png: the run's writing would replace it",
    after = { ["a.png"] = scene } },
  { name = "a refused run writes no progress file",
    files = { ["a.png"] = scene }, args = { "--progress", "p.txt", "a.png", "a.png" }, status = 2,
    says = "a%.png is also an input", after = { ["a.png"] = scene } },
  { name = "--no-clobber leaves an existing output",
    files = { ["a.png"] = scene, ["out.png"] = map }, args = { "-n", "a.png", "out.png" }, status = 0,
    says = "out%.png", after = { ["a.png"] = scene, ["out.png"] = map } },
  { name = "--no-clobber in a batch draws the others and names the skipped one",
    files = { ["a.png"] = scene, ["b.png"] = scene, ["out/a.png"] = map },
    args = { "--no-clobber", "a.png", "b.png", "out" }, status = 0, says = "1 existing output .*out/a%.png",
    after = { ["a.png"] = scene, ["b.png"] = scene, ["out/a.png"] = map, ["out/b.png"] = drawn } },
  { name = "a read-only output is refused",
    files = { ["a.png"] = scene, ["out.png"] = map }, read_only = "out.png", args = { "a.png", "out.png" },
    status = 1, says = "out%.png is read%-only; %-%-force", after = { ["a.png"] = scene, ["out.png"] = map } },
  { name = "a read-only output in a batch is refused before any drawing",
    files = { ["a.png"] = scene, ["b.png"] = scene, ["out/b.png"] = map }, read_only = "out/b.png",
    args = { "a.png", "b.png", "out" }, status = 1, says = "out/b%.png is read%-only",
    after = { ["a.png"] = scene, ["b.png"] = scene, ["out/b.png"] = map } },
  { name = "--force replaces a read-only output",
    files = { ["a.png"] = scene, ["out.png"] = map }, read_only = "out.png", args = { "-f", "a.png", "out.png" },
    status = 0, says = "^$", after = { ["a.png"] = scene, ["out.png"] = drawn } },
  { name = "an existing writable output is replaced",
    files = { ["a.png"] = scene, ["out.png"] = map }, args = { "a.png", "out.png" },
    status = 0, says = "^$", after = { ["a.png"] = scene, ["out.png"] = drawn } },
}

-- Every regular file under a folder, by its path inside it.
local function files_under(folder)
  local pipe = io.popen("cd " .. q(folder) .. " && find . -type f -o -type l")
  local found = {}
  for line in pipe:lines() do found[line:sub(3)] = true end
  pipe:close()
  return found
end

local function make(folder, files)
  local names = {}
  for name in pairs(files) do names[#names + 1] = name end
  -- Links after the files they lead to.
  table.sort(names, function(a, b)
    local la, lb = type(files[a]) == "table", type(files[b]) == "table"
    if la ~= lb then return lb end
    return a < b
  end)
  for _, name in ipairs(names) do
    local path = folder .. "/" .. name
    H.sh("mkdir -p " .. q(path:match("^(.*)/")))
    local content = files[name]
    if type(content) == "string" then
      H.write_file(path, content)
    elseif content.hard then
      H.sh("ln " .. q(folder .. "/" .. content.hard) .. " " .. q(path))
    else
      H.sh("ln -s " .. q(content.soft) .. " " .. q(path))
    end
  end
end

for index, case in ipairs(cases) do
  if case.video and not video then
    print("     (no ffmpeg here: " .. case.name .. " not tried)")
  else
    H.case(case.name, function()
      local folder = H.fresh_dir(("%s/case%02d"):format(work, index))
      make(folder, case.files)
      if case.read_only then H.sh("chmod 444 " .. q(folder .. "/" .. case.read_only)) end
      local status, out, err = H.run("cd " .. q(folder) .. " && " .. H.tool(case.args))
      H.equal(status, case.status, "exit status (" .. err .. ")")
      H.equal(out, "", "standard output")
      H.check(err:match(case.says), ("standard error %q does not say %q"):format(err, case.says))
      H.check(not err:find("\n.", 1), "more than one line: " .. err)
      local present = files_under(folder)
      for name, bytes in pairs(case.after) do
        H.check(H.read_file(folder .. "/" .. name) == bytes,
          name .. (bytes == drawn and " is not the drawing" or " was changed"))
        present[name] = nil
      end
      H.check(next(present) == nil, "unexpected file " .. tostring(next(present)))
      if case.read_only and case.status == 0 then
        -- Replaced, yet still as its owner left it: read-only.
        local mode = H.sh("stat -c %a " .. q(folder .. "/" .. case.read_only))
        H.equal(mode, "444\n", "mode of the replaced read-only output")
      end
    end)
  end
end

-- A batch stopped by a signal: what it wrote is whole, nothing half-written
-- is left, and the status is 128 + the signal.
local photo = config.tool:match("^(.*)/[^/]*/[^/]*$") .. "/samples/coffee.png"
local photo_drawing = work .. "/coffee-drawing.png"
do
  local status, _, err = H.run(H.tool({ photo, photo_drawing }))
  assert(status == 0, "drawing of the sample: " .. tostring(err))
end
local whole = H.read_file(photo_drawing)

H.case("a batch stopped by SIGTERM, SIGINT or SIGHUP leaves only whole drawings", function()
  for _, signal in ipairs({ { "TERM", 143 }, { "INT", 130 }, { "HUP", 129 } }) do
    local dir = H.fresh_dir(work .. "/stopped-" .. signal[1])
    H.sh("mkdir " .. q(dir .. "/in") .. " && for i in $(seq 1 200); do ln -s " .. q(photo) .. " " .. q(dir .. "/in")
      .. "/p$i.png; done")
    local script = table.concat({
      "cd " .. q(dir),
      H.tool({ "--progress", "progress.txt" }) .. " in/*.png out 2>err & pid=$!",
      -- Signalled once the first drawing is done.
      "for i in $(seq 400); do grep -q '^done=[1-9]' progress.txt 2>/dev/null && break; sleep 0.05; done",
      "kill -" .. signal[1] .. " $pid; wait $pid; echo status=$?",
    }, "\n")
    local _, out = H.run("bash -c " .. q(script))
    H.equal(out:match("status=(%d+)"), tostring(signal[2]), signal[1] .. ": status ("
      .. tostring(H.read_file(dir .. "/err")) .. ")")
    local names = H.list_dir(dir .. "/out")
    H.check(#names < 200, signal[1] .. ": the batch was not stopped")
    for _, name in ipairs(names) do
      H.check(name:match("^p%d+%.png$"), signal[1] .. ": left " .. name)
      H.check(H.read_file(dir .. "/out/" .. name) == whole, signal[1] .. ": " .. name .. " is not a whole drawing")
    end
  end
end)

H.finish()
