-- Every way kelvane-sketch refuses: one line on standard error naming the
-- file and the problem, the exit status, and no output file left behind.

local here = arg[0]:match("^(.*)/[^/]*$") or "."
package.path = here .. "/?.lua;" .. package.path
local H = require "harness"
local config = H.setup(arg)
local fixtures = config.fixtures
local work = H.fresh_dir(config.work)
local scene = fixtures .. "/scene.png"

-- Damaged inputs, made from the committed fixtures.
local scene_bytes = H.read_file(scene)
local jpeg_bytes = H.read_file(fixtures .. "/blocks.jpg")
local idat = scene_bytes:find("IDAT", 1, true)
H.write_file(work .. "/text.png", "this is not a picture\n")
H.write_file(work .. "/truncated.png", scene_bytes:sub(1, math.floor(#scene_bytes / 2)))
H.write_file(work .. "/corrupt.png", scene_bytes:sub(1, idat + 9)
  .. string.char((scene_bytes:byte(idat + 10) + 1) % 256) .. scene_bytes:sub(idat + 11))
H.write_file(work .. "/truncated.jpg", jpeg_bytes:sub(1, math.floor(#jpeg_bytes / 2)))
H.write_file(work .. "/corrupt.jpg", jpeg_bytes:sub(1, 3) .. string.rep("\0\1\2\3", 40))
local webp_bytes = H.read_file(fixtures .. "/pattern.webp")
H.write_file(work .. "/truncated.webp", webp_bytes:sub(1, math.floor(#webp_bytes / 2)))
H.write_file(work .. "/corrupt.tif", "II*\0\8\0\0\0" .. string.rep("\255", 40))
H.write_file(work .. "/afile", "a file, not a folder\n")
H.write_file(work .. "/short.bgra", string.rep("\255", 96 * 64 * 4 - 5))
H.write_file(work .. "/empty.bgra", "")
local small_map = assert(H.image.new(10, 10, 0xFFFFFFFF))
assert(small_map:save_png(work .. "/small-map.png"))

-- Preset files with one bad line each, after good ones, so the line number counts.
local PRESET_START = "# kelvane-sketch preset\n\nline-length = 4\n"
H.write_file(work .. "/unknown.preset", PRESET_START .. "line-lenght = 3\n")
H.write_file(work .. "/badvalue.preset", PRESET_START .. "level-high = 300\n")
H.write_file(work .. "/noequals.preset", PRESET_START .. "blur 3\n")
H.write_file(work .. "/twice.preset", PRESET_START .. "# again\nline-length = 5\n")

local FAILED, USAGE = 1, 2
local W = work

-- Each case: arguments, expected status, a pattern the one stderr line must
-- match (after the "kelvane-sketch: " prefix), optional standard input.
local CASES = {
  { "missing input", { W .. "/missing.png", "OUT" }, FAILED, "missing%.png: No such file or directory$" },
  { "input is a folder", { W, "OUT" }, FAILED, ": is a directory, not an image file$" },
  { "input is not an image", { W .. "/text.png", "OUT" }, FAILED, "text%.png: not a PNG, JPEG, WebP,[%w ,]* file$" },
  { "truncated PNG", { W .. "/truncated.png", "OUT" }, FAILED, "truncated%.png: truncated PNG" },
  { "corrupt PNG", { W .. "/corrupt.png", "OUT" }, FAILED, "corrupt%.png: corrupt PNG" },
  { "truncated JPEG", { W .. "/truncated.jpg", "OUT" }, FAILED, "truncated%.jpg: .*JPEG" },
  { "corrupt JPEG", { W .. "/corrupt.jpg", "OUT" }, FAILED, "corrupt%.jpg: corrupt JPEG" },
  { "truncated WebP", { W .. "/truncated.webp", "OUT" }, FAILED, "truncated%.webp: truncated WebP" },
  { "corrupt TIFF", { W .. "/corrupt.tif", "OUT" }, FAILED, "corrupt%.tif: corrupt TIFF" },
  { "map of another size", { scene, "OUT", "--map", W .. "/small-map.png" }, FAILED,
    "small%-map%.png: map is 10x10 but .*scene%.png is 96x64" },
  { "missing map", { scene, "OUT", "--map", W .. "/nomap.png" }, FAILED, "nomap%.png: No such file or directory$" },
  { "unknown option", { scene, "OUT", "--bogus" }, USAGE, "unknown option '%-%-bogus'" },
  { "misspelt option", { scene, "OUT", "--line-lenght", "3" }, USAGE,
    "unknown option '%-%-line%-lenght'; did you mean '%-%-line%-length'%?" },
  { "value above its range", { scene, "OUT", "--level-high", "300" }, USAGE,
    "%-%-level%-high: 300 is outside 0 to 255" },
  { "value below its range", { scene, "OUT", "--strength-gamma", "0" }, USAGE,
    "%-%-strength%-gamma: 0 is outside 1 to 1000" },
  { "not a whole number", { scene, "OUT", "--line-length", "2.5" }, USAGE,
    "%-%-line%-length: '2%.5' is not a whole number" },
  { "not a colour", { scene, "OUT", "--line-color", "red" }, USAGE, "%-%-line%-color: 'red' is not a colour" },
  { "unknown merge rule", { scene, "OUT", "--merge", "add" }, USAGE, "%-%-merge: 'add' is not one of max, screen" },
  { "unknown direction", { scene, "OUT", "--directions", "axes,sideways" }, USAGE,
    "%-%-directions: 'sideways' is not a direction" },
  { "mask out of range", { scene, "OUT", "--directions", "256" }, USAGE, "%-%-directions: 256 is outside 0 to 255" },
  { "unknown preset", { scene, "OUT", "--preset", "crayon" }, USAGE, "%-%-preset: 'crayon' is not one of" },
  { "preset file: unknown name", { scene, "OUT", "--preset-file", W .. "/unknown.preset" }, USAGE,
    "unknown%.preset:4: unknown setting 'line%-lenght'" },
  { "preset file: value out of range", { scene, "OUT", "--preset-file", W .. "/badvalue.preset" }, USAGE,
    "badvalue%.preset:4: %-%-level%-high: 300 is outside 0 to 255" },
  { "preset file: not NAME = VALUE", { scene, "OUT", "--preset-file", W .. "/noequals.preset" }, USAGE,
    "noequals%.preset:4: expected NAME = VALUE" },
  { "preset file: a setting twice", { scene, "OUT", "--preset-file", W .. "/twice.preset" }, USAGE,
    "twice%.preset:5: line%-length is set already on line 3" },
  { "missing preset file", { scene, "OUT", "--preset-file", W .. "/none.preset" }, FAILED,
    "none%.preset: No such file or directory$" },
  { "explorer port out of range", { "--explore", scene, "--port", "70000" }, USAGE,
    "%-%-port: '70000' is not a port number" },
  { "port without the explorer", { scene, "OUT", "--port", "8000" }, USAGE, "%-%-port and %-%-listen are for %-%-explore" },
  { "explorer with output names", { "--explore", scene, "OUT" }, USAGE, "%-%-explore opens one photo" },
  { "explorer photo missing", { "--explore", W .. "/missing.png" }, FAILED, "missing%.png: No such file or directory$" },
  { "no output named", { scene }, USAGE, "give an input picture and an output file" },
  { "output folder missing", { scene, W .. "/nofolder/out.png" }, FAILED,
    "nofolder/out%.png: No such file or directory$" },
  { "output under a file", { scene, W .. "/afile/out.png" }, FAILED, "afile/out%.png: Not a directory$" },
  { "unknown output extension", { scene, W .. "/out/drawing.bmp" }, USAGE,
    "drawing%.bmp: unknown output extension '%.bmp': use %.png, %.jpg, %.jpeg, %.webp, %.tif or %.tiff" },
  { "output without an extension", { scene, W .. "/out/drawing" }, USAGE, "drawing: no extension to choose" },
  { "several inputs and a file name", { scene, scene, W .. "/out/both.png" }, USAGE,
    "several inputs need an output folder" },
  { "several inputs and a JPEG name", { scene, scene, W .. "/out/both.JPG" }, USAGE,
    "several inputs need an output folder" },
  { "raw frame size malformed", { "--raw", "96by64" }, USAGE, "%-%-raw: '96by64' is not a frame size" },
  { "raw frame size too large", { "--raw", "100000x100000" }, USAGE,
    "%-%-raw: 100000x100000 is 10000000000 pixels, more than a picture may have" },
  { "a picture over --max-pixels", { scene, "OUT", "--max-pixels", "6000" }, FAILED,
    "scene%.png: 96x64 is 6144 pixels, more than the 6000 allowed$" },
  { "a picture over --max-memory", { scene, "OUT", "--max-memory", "64K" }, FAILED,
    "scene%.png: 96x64 pixels need about [%d.]+ KiB to decode and draw, more than the 64%.0 KiB allowed$" },
  { "a map over --max-pixels", { scene, "OUT", "--max-pixels", "6000", "--map", fixtures .. "/scene-map.png" },
    FAILED, "scene%-map%.png: 96x64 is 6144 pixels" },
  { "--max-memory not a size", { scene, "OUT", "--max-memory", "lots" }, USAGE,
    "%-%-max%-memory: 'lots' is not a size such as 512M or 2G" },
  { "--threads out of range", { scene, "OUT", "--threads", "0" }, USAGE, "%-%-threads: '0' is not a whole number" },
  { "--format unknown", { scene, "-", "--format", "bmp" }, USAGE, "%-%-format: 'bmp' is not one of" },
  { "--no-clobber with --force", { scene, "OUT", "-n", "-f" }, USAGE, "can not be used together" },
  { "several inputs to standard output", { scene, scene, "-" }, USAGE, "several inputs need an output folder" },
  { "raw with file names", { "--raw", "96x64", scene, "OUT" }, USAGE, "%-%-raw reads standard input" },
  { "raw frame cut short", { "--raw", "96x64" }, FAILED, "standard input: frame 1 is cut short", W .. "/short.bgra" },
  { "raw without frames", { "--raw", "96x64" }, FAILED, "standard input: no frames", W .. "/empty.bgra" },
  { "raw map of another size", { "--raw", "96x64", "--map", W .. "/small-map.png" }, FAILED,
    "small%-map%.png: map is 10x10 but the frames are 96x64", W .. "/short.bgra" },
}

for index, case in ipairs(CASES) do
  local name, args, status, pattern, stdin = case[1], case[2], case[3], case[4], case[5]
  H.case(name, function()
    local out_dir = H.fresh_dir(("%s/out%d"):format(work, index))
    local output = out_dir .. "/drawing.png"
    local actual_args = {}
    local prefix = W .. "/out/"
    for i, a in ipairs(args) do
      if a == "OUT" then
        a = output
      elseif a:sub(1, #prefix) == prefix then
        a = out_dir .. "/" .. a:sub(#prefix + 1)
      end
      actual_args[i] = a
    end
    local got_status, out, err = H.run(H.tool(actual_args), stdin)
    H.equal(got_status, status, "exit status (stderr: " .. tostring(err) .. ")")
    H.check(err:match("^kelvane%-sketch: [^\n]+\n$"), "not one line on stderr: " .. ("%q"):format(err))
    local line = err:gsub("\n$", "")
    H.check(line:match(pattern), "stderr " .. ("%q"):format(err) .. " does not match " .. pattern)
    if not stdin then H.equal(out, "", "standard output") end
    H.equal(table.concat(H.list_dir(out_dir), " "), "", "files left in the output folder")
    H.check(not H.exists(W .. "/nofolder") and not H.exists(W .. "/missing.png"), "files appeared in the work folder")
  end)
end

H.case("a batch with one bad input draws the others and reports the bad one", function()
  local out_dir = H.fresh_dir(work .. "/batch")
  local status, _, err = H.run(H.tool({ scene, W .. "/truncated.png", out_dir }))
  H.equal(status, FAILED, "exit status")
  H.check(err:match("^kelvane%-sketch: [^\n]*truncated%.png: truncated PNG[^\n]*\n$"), "stderr: " .. err)
  H.equal(table.concat(H.list_dir(out_dir), " "), "scene.png", "files in the output folder")
end)

H.finish()
