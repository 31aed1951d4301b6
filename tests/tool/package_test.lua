-- The pure parts of the kelvane_sketch package, required straight from the
-- source tree: setting layers, preset files, command-line regeneration,
-- shell quoting, JSON, output naming, the same-file rule and the progress
-- line's pace. No compiled module is loaded.
--   lua package_test.lua TOOLS_DIR

local tools = assert(arg[1], "usage: package_test.lua TOOLS_DIR")
local here = arg[0]:match("^(.*)/[^/]*$") or "."
package.path = tools .. "/?.lua;" .. here .. "/../host/?.lua;" .. package.path

local settings = require "kelvane_sketch.settings"
local presets = require "kelvane_sketch.presets"
local cli = require "kelvane_sketch.cli"
local quoting = require "kelvane_sketch.quoting"
local files = require "kelvane_sketch.files"
local progress = require "kelvane_sketch.progress"
local argparse = require "argparse"
-- Only the tally and the assertions: H.setup, which loads the image module, is not called.
local H = require "harness"
local case, check, equal, q = H.case, H.check, H.equal, H.q

-- The words /bin/sh makes of a command line, read back through od so that
-- no byte is lost.
local function words_of(line)
  local pipe = io.popen("sh -c " .. q("set -- " .. line .. "; for w; do printf '%s' \"$w\" | od -An -v -tx1 | "
    .. "tr -d ' \\n'; echo; done"))
  local words = {}
  for hex in pipe:lines() do
    words[#words + 1] = (hex:gsub("%x%x", function(h) return string.char(tonumber(h, 16)) end))
  end
  pipe:close()
  return words
end

-- Every setting to a value other than its default, so a layer that is lost
-- shows.
local ODD_VALUES = { blur = 7, spread = 3, line_length = 11, level_high = 99, level_low = 1,
  direction_threshold = 5, strength_gamma = 37.5, line_cut = 0, solid = true, image_mix = 100,
  transparency = 55, line_color = 0xabcdef, background_color = 0x000000, merge = 0, output_gamma = 250,
  directions = 0 }

case("setting layers: each from the first layer that has it, false included, else the default", function()
  local top = { solid = false, level_high = 10 }
  local middle = { solid = true, level_high = 20, line_cut = 9 }
  local bottom = { line_cut = 1, blur = 2 }
  local got = settings.layered_settings({ top, middle, bottom })
  equal(got.solid, false, "solid from the top layer")
  equal(got.level_high, 10, "level_high from the top layer")
  equal(got.line_cut, 9, "line_cut from the middle layer")
  equal(got.blur, 2, "blur from the bottom layer")
  for _, entry in ipairs(settings.SETTINGS) do
    if top[entry.key] == nil and middle[entry.key] == nil and bottom[entry.key] == nil then
      equal(got[entry.key], entry.default, entry.key .. " default")
    end
  end
end)

case("setting layers through the command line: options over the preset, converted", function()
  local args = assert(cli.parse(argparse, { "--preset", "ink", "--line-length", "9", "--directions",
    "axes,down-right", "--line-color", "#1A2b3C", "--mode", "blended", "in.png", "out.png" }))
  local got = settings.layered_settings({ cli.given_settings(args), {}, args.preset.settings })
  equal(got.line_length, 9, "line_length from the command line")
  equal(got.directions, 3 + 4, "directions axes,down-right")
  equal(got.line_color, 0x1a2b3c, "line colour")
  equal(got.solid, false, "--mode blended over ink's solid")
  equal(got.level_high, settings.PRESETS[2].settings.level_high, "level_high from ink")
  equal(got.blur, 4, "blur default")
end)

case("preset files: comments, blanks, CRLF and spacing; every error names its line", function()
  local values = assert(presets.parse("# a preset\r\n\r\n  line-length=3 \r\nmode = solid\n   # more\n"
    .. "directions = slopes\nline-color = 00ff00", "p"))
  equal(values.line_length, 3, "line-length")
  equal(values.solid, true, "mode")
  equal(values.directions, 240, "directions")
  equal(values.line_color, 0x00ff00, "line-color")
  local count = 0
  for _ in pairs(values) do count = count + 1 end
  equal(count, 4, "settings read")
  local BAD = {
    { "blur = 2\nlevel-high = 256\n", "^f:2: %-%-level%-high: 256 is outside 0 to 255$" },
    { "\n\nline_length = 2\n", "^f:3: unknown setting 'line_length'" },
    { "blur: 2\n", "^f:1: expected NAME = VALUE" },
    { "blur = 2\n# x\nblur = 3\n", "^f:3: blur is set already on line 1$" },
    { "merge = add\n", "^f:1: %-%-merge: 'add' is not one of max, screen$" },
  }
  for _, bad in ipairs(BAD) do
    local none, problem = presets.parse(bad[1], "f")
    check(none == nil and tostring(problem):match(bad[2]), ("%q gave %s"):format(bad[1], tostring(problem)))
  end
end)

case("preset files: what the explorer writes reads back to the same settings", function()
  local all = { ODD_VALUES }
  for _, preset in ipairs(settings.PRESETS) do all[#all + 1] = settings.layered_settings({ preset.settings }) end
  for index, values in ipairs(all) do
    values = settings.layered_settings({ values })
    local text = presets.text(values, "kelvane-sketch")
    local back = settings.layered_settings({ assert(presets.parse(text, "saved")) })
    for _, entry in ipairs(settings.SETTINGS) do
      equal(back[entry.key], values[entry.key], ("set %d, %s"):format(index, entry.key))
    end
  end
end)

case("shell quoting: sh reads every word back as it was", function()
  local WORDS = { "plain", "with space", "it's", "''", "a\"b", "$HOME", "`ls`", "back\\slash", "*.png", "tab\there",
    "new\nline", "-dash", "semi;colon", "&", "|", "(x)", "~user", "é ü", "" }
  local line = {}
  for i, word in ipairs(WORDS) do line[i] = quoting.shell_word(word) end
  local back = words_of(table.concat(line, " "))
  equal(#back, #WORDS, "number of words")
  for i, word in ipairs(WORDS) do equal(back[i], word, ("word %d %q"):format(i, word)) end
  equal(quoting.shell_word("photo_1.png"), "photo_1.png", "a safe word stays bare")
  equal(quoting.path_word("-x.png"), "./-x.png", "a path starting with a dash")
end)

case("command-line regeneration: the command parses back to the same settings", function()
  local sets = { { values = ODD_VALUES }, { values = {}, preset = settings.PRESETS[3] } }
  for _, preset in ipairs(settings.PRESETS) do
    sets[#sets + 1] = { values = { line_length = 0, directions = 1 + 128 }, preset = preset }
  end
  for index, set in ipairs(sets) do
    local values = settings.layered_settings({ set.values, set.preset and set.preset.settings or {} })
    local line = cli.command_line(values, set.preset, "my photos/-it's.png", "maps/m 1.png")
    local words = words_of(line)
    equal(words[1], "kelvane-sketch", "program")
    table.remove(words, 1)
    local args = assert(cli.parse(argparse, words))
    equal(args.paths[1], "my photos/-it's.png", "photo")
    equal(args.paths[2], "./-it's-sketch.png", "output")
    equal(args.map, "maps/m 1.png", "map")
    local back = settings.layered_settings({ cli.given_settings(args), {}, args.preset and args.preset.settings or {} })
    for _, entry in ipairs(settings.SETTINGS) do
      equal(back[entry.key], values[entry.key], ("set %d, %s"):format(index, entry.key))
    end
  end
  -- Only what differs from the preset is written.
  equal(cli.command_line(settings.layered_settings({}), nil, "a.png"), "kelvane-sketch a.png a-sketch.png",
    "the defaults")
end)

case("JSON: a JSON parser reads what it writes", function()
  local value = { name = "a\"b\\c\n\t\1é", list = { 1, 2.5, -3e-7, true, false, { x = "y" } }, empty = {},
    nan = 0 / 0, big = 2 ^ 53, nested = { a = { b = { c = "d" } } } }
  local text = quoting.json(value)
  local scratch = os.tmpname()
  local file = assert(io.open(scratch, "wb"))
  file:write(text)
  file:close()
  local pipe = io.popen("python3 -c " .. q("import json,sys; v=json.load(open(sys.argv[1])); "
    .. "print(repr(v['name']), v['list'], v['empty'], v['nan'], v['big'], v['nested']['a']['b']['c'])") .. " "
    .. q(scratch) .. " 2>&1")
  local out = pipe:read("*a")
  pipe:close()
  os.remove(scratch)
  equal(out, "'a\"b\\\\c\\n\\t\\x01é' [1, 2.5, -3e-07, True, False, {'x': 'y'}] {} None 9007199254740992 d\n",
    "python's reading of " .. text)
  equal(quoting.json({ b = 1, a = 2 }), '{"a":2,"b":1}', "keys in order")
end)

case("output naming: base name, new extension, collisions refused", function()
  local NAMES = {
    { "out", "photos/cat.jpg", "png", "out/cat.png" },
    { "out///", "cat.tar.gz", "png", "out/cat.tar.png" },
    { "o", "/abs/clip.MP4", "mp4", "o/clip.mp4" },
    { "o", "noext", "webp", "o/noext.webp" },
    { "o", "dir/.png", "png", "o/drawing.png" },
  }
  for _, n in ipairs(NAMES) do equal(files.output_name(n[1], n[2], n[3]), n[4], n[2]) end
  local jobs = assert(files.batch_jobs({ "a/x.jpg", "b/y.png" }, "out", function() return "png" end))
  equal(jobs[2].output, "out/y.png", "second job")
  local none, problem = files.batch_jobs({ "a/x.jpg", "b/x.png" }, "out", function() return "png" end)
  check(none == nil and problem == "a/x.jpg and b/x.png would both be written to out/x.png", tostring(problem))
  jobs = assert(files.batch_jobs({ "v.mp4", "p.png" }, "o", function(input)
    return files.extension(input) == "mp4" and "mp4" or "png" end))
  equal(jobs[1].output .. " " .. jobs[2].output, "o/v.mp4 o/p.png", "each its own extension")
end)

-- A file system of names -> identities, the way stat answers.
local function fake_fs(ids, read_only)
  return {
    file_id = function(path) return ids[path] end,
    exists = function(path) return ids[path] ~= nil end,
    is_writable = function(path) return not (read_only or {})[path] end,
  }
end

case("the same-file rule: by identity, whatever the spelling", function()
  local fs = fake_fs({ ["a.png"] = "1:10", ["./a.png"] = "1:10", ["link.png"] = "1:10", ["b.png"] = "1:11",
    ["m.png"] = "1:12", ["B.PNG"] = "1:11", ["other.png"] = "2:10" })
  local CASES = {
    { { { "a.png", "a.png" } }, nil, "a%.png is also an input" },
    { { { "a.png", "./a.png" } }, nil, "%./a%.png is the same file as the input a%.png" },
    { { { "a.png", "link.png" } }, nil, "link%.png is the same file as the input a%.png" },
    { { { "b.png", "x.png" }, { "a.png", "link.png" } }, nil, "link%.png is the same file as the input a%.png" },
    { { { "a.png", "m.png" } }, { "m.png" }, "m%.png is also an input" },
    { { { "b.png", "new.png" }, { "m.png", "B.PNG" } }, nil, "B%.PNG is the same file as the input b%.png" },
    { { { "m.png", "b.png" }, { "m.png", "B.PNG" } }, { "x" }, "b%.png and B%.PNG are the same file" },
    { { { "a.png", "other.png" } }, nil, nil },
    { { { "a.png", "new.png" }, { "b.png", "new2.png" } }, { "m.png" }, nil },
  }
  for index, c in ipairs(CASES) do
    local jobs = {}
    for i, pair in ipairs(c[1]) do jobs[i] = { input = pair[1], output = pair[2] } end
    local problem = files.same_file_problem(jobs, c[2], fs)
    if c[3] then
      check(problem and problem:match(c[3]), ("case %d: %s"):format(index, tostring(problem)))
    else
      equal(problem, nil, "case " .. index)
    end
  end
  check(files.same_file_problem({ { input = "a.png", output = "n.png" } }, {}, fs, { "./a.png" }),
    "a progress file over an input")
end)

case("existing outputs: --no-clobber skips, read-only needs --force", function()
  local fs = fake_fs({ ["e.png"] = "1:1", ["ro.png"] = "1:2" }, { ["ro.png"] = true })
  local jobs = { { input = "i", output = "n.png" }, { input = "j", output = "e.png" } }
  local run, skipped = files.existing_outputs(jobs, fs, true, false)
  equal(#run .. " " .. run[1].output .. " " .. #skipped .. " " .. skipped[1], "1 n.png 1 e.png", "--no-clobber")
  run, skipped = files.existing_outputs(jobs, fs, false, false)
  equal(#run .. " " .. #skipped, "2 0", "replace by default")
  jobs[3] = { input = "k", output = "ro.png" }
  local none, problem = files.existing_outputs(jobs, fs, false, false)
  check(none == nil and problem:match("^ro%.png is read%-only"), tostring(problem))
  run = files.existing_outputs(jobs, fs, false, true)
  equal(#run, 3, "--force")
  run, skipped = files.existing_outputs(jobs, fs, true, false)
  equal(#run .. " " .. #skipped, "1 2", "--no-clobber skips the read-only one too")
  local many = {}
  for i = 1, 7 do many[i] = "f" .. i end
  equal(files.skipped_text(many), "7 existing outputs left as they are (--no-clobber): f1, f2, f3, f4, f5 and 2 more",
    "the skipped line")
end)

case("the progress line: at most one redraw per period, the last block always written", function()
  local now = 0
  local written = {}
  local terminal = { write = function(_, ...) written[#written + 1] = table.concat({ ... }) end }
  local blocks = {}
  local sink = { write = function(_, text) blocks[#blocks + 1] = text end, flush = function() end }
  local p = progress.new(terminal, sink, function() return now end)
  for i = 0, 40 do
    now = i * 0.05
    p:line("frame " .. i)
    p:report({ { "frame", i } }, false)
  end
  p:report({ { "frame", 41 } }, true)
  p:clear()
  -- Two seconds at 20 calls a second: one redraw per quarter second, and the clearing.
  equal(#written, 2 / progress.LINE_PERIOD + 1 + 1, "writes to the terminal")
  equal(written[2], "\r\27[Kframe 5", "the second redraw")
  equal(blocks[#blocks], "frame=41\nprogress=end\n", "the last block")
  equal(blocks[1], "frame=0\nprogress=continue\n", "the first block")
  equal(progress.out_time(3725.25), "01:02:05.250000", "out_time")
end)

case("sizes for --max-memory and times for --at", function()
  local size = cli.byte_size("--max-memory")
  equal(size("2G"), 2 * 2 ^ 30, "2G")
  equal(size("512m"), 512 * 2 ^ 20, "512m")
  equal(size("1.5GiB"), 1.5 * 2 ^ 30, "1.5GiB")
  equal(size("4096"), 4096, "bytes")
  for _, bad in ipairs({ "", "G", "-1G", "2X", "0" }) do check(size(bad) == nil, "accepted " .. bad) end
  equal(cli.seconds("1:02:03.5"), 3723.5, "H:MM:SS.frac")
  equal(cli.seconds("2.25"), 2.25, "seconds")
end)

H.finish()
