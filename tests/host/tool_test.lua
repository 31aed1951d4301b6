-- kelvane-sketch end to end: committed fixture in, committed drawing out,
-- pixel for pixel; the same through batches, maps, presets, the module
-- search and every output format. The interpreter that runs the tool and OMP_NUM_THREADS come from
-- the test registration.

local here = arg[0]:match("^(.*)/[^/]*$") or "."
package.path = here .. "/?.lua;" .. package.path
local H = require "harness"
local config = H.setup(arg)
local image = H.image
local fixtures = config.fixtures
local work = H.fresh_dir(config.work)
local cases = dofile(here .. "/tool_cases.lua")
local scene_path = fixtures .. "/scene.png"
local map_path = fixtures .. "/scene-map.png"

local function draw(input, output, options, extra)
  local args = { input, output }
  for _, a in ipairs(options) do args[#args + 1] = a end
  for _, a in ipairs(extra or {}) do args[#args + 1] = a end
  local status, out, err = H.run(H.tool(args))
  H.check(status == 0, ("tool failed with status %s: %s"):format(tostring(status), err))
  H.equal(out, "", "standard output")
  H.equal(err, "", "standard error")
  return H.load(output)
end

local function option_value(options, name)
  for i = 1, #options - 1 do
    if options[i] == name then return options[i + 1] end
  end
  error("no option " .. name)
end

local function tone_entry_1023(output_gamma)
  -- The output curve's last entry: trunc((1023/1024)^(100/g) * 65280).
  local exponent = 100 / output_gamma
  local value = (1023 / 1024) ^ exponent * 65280
  return value - value % 1
end

for _, case in ipairs(cases) do
  H.case("drawing matches " .. case.expected .. " (" .. case.name .. ")", function()
    local drawing = draw(scene_path, work .. "/" .. case.expected, case.options)
    local difference = H.image_difference(drawing, H.load(fixtures .. "/" .. case.expected))
    H.check(difference == nil, difference)
  end)
end

-- The committed drawings are not blind snapshots: pixels away from every
-- shape, inside the cut-out corner and in the middle of the black bar follow
-- from the settings alone.
local FAR_OPAQUE, CUT_OUT, HALF_ALPHA, BAR_MIDDLE = { 40, 4 }, { 90, 2 }, { 4, 61 }, { 34, 13 }

H.case("tinted drawing: background, bar and alpha follow from the settings", function()
  local case = cases[1]
  local scene = H.load(scene_path)
  local drawing = H.load(fixtures .. "/" .. case.expected)
  local mix = tonumber(option_value(case.options, "--image-mix")) / 100
  local weight = 1 - mix
  -- No line: the background mixes the picture with white, alpha as in the picture.
  for _, at in ipairs({ FAR_OPAQUE, CUT_OUT, HALF_ALPHA }) do
    local ref = { scene:get(at[1], at[2]) }
    local got = { drawing:get(at[1], at[2]) }
    for c = 1, 3 do
      local v = ref[c] * mix + 255 * weight
      H.equal(got[c], v - v % 1, ("channel %d at (%d, %d)"):format(c, at[1], at[2]))
    end
    H.equal(got[4], ref[4], ("alpha at (%d, %d)"):format(at[1], at[2]))
  end
  -- The bar's middle is a full line: exactly the line colour 303030, opaque.
  local b, g, r, a = drawing:get(BAR_MIDDLE[1], BAR_MIDDLE[2])
  H.equal(b .. "," .. g .. "," .. r .. "," .. a, "48,48,48,255", "bar middle BGRA")
end)

H.case("solid drawing: transparent ground, cut-out corner and bar coverage", function()
  local case = cases[2]
  local drawing = H.load(fixtures .. "/" .. case.expected)
  -- Line colour 102040 is red 16, green 32, blue 64.
  for _, at in ipairs({ FAR_OPAQUE, HALF_ALPHA }) do
    local b, g, r, a = drawing:get(at[1], at[2])
    H.equal(b .. "," .. g .. "," .. r .. "," .. a, "64,32,16,0", ("no line at (%d, %d)"):format(at[1], at[2]))
  end
  local b, g, r, a = drawing:get(CUT_OUT[1], CUT_OUT[2])
  H.equal(b .. "," .. g .. "," .. r .. "," .. a, "0,0,0,0", "cut-out corner")
  -- Full coverage passes the output curve's last entry: alpha = entry * 255 / 65280.
  local entry = tone_entry_1023(tonumber(option_value(case.options, "--output-gamma")))
  local alpha = (entry * 255 - (entry * 255) % 65280) / 65280
  b, g, r, a = drawing:get(BAR_MIDDLE[1], BAR_MIDDLE[2])
  H.equal(b .. "," .. g .. "," .. r .. "," .. a, "64,32,16," .. alpha, "bar middle BGRA")
end)

-- A second picture, the scene shifted right by 9 pixels, so that batch and
-- map tests see two different drawings.
local function shifted_scene(path, shift)
  local scene = H.load(scene_path)
  local w, h = scene:size()
  local moved = assert(image.new(w, h))
  for y = 0, h - 1 do
    for x = 0, w - 1 do moved:set((x + shift) % w, y, scene:get(x, y)) end
  end
  assert(moved:save_png(path))
end

H.case("batch with a map: every output equals its single drawing with the map", function()
  local options = cases[1].options
  local inputs = H.fresh_dir(work .. "/batch-in")
  local second = inputs .. "/shifted.png"
  shifted_scene(second, 9)
  local folder = work .. "/batch-out"
  local args = { scene_path, second, folder, "--map", map_path }
  for _, a in ipairs(options) do args[#args + 1] = a end
  local status, out, err = H.run(H.tool(args))
  H.equal(status, 0, "exit status (" .. tostring(err) .. ")")
  H.equal(out, "", "standard output")
  H.equal(err, "", "standard error without a terminal (no progress line)")
  H.equal(table.concat(H.list_dir(folder), " "), "scene.png shifted.png", "files in the output folder")

  local with_map_first = draw(scene_path, work .. "/single1.png", options, { "--map", map_path })
  local with_map_second = draw(second, work .. "/single2.png", options, { "--map", map_path })
  local difference = H.image_difference(H.load(folder .. "/scene.png"), with_map_first)
  H.check(difference == nil, "first: " .. tostring(difference))
  difference = H.image_difference(H.load(folder .. "/shifted.png"), with_map_second)
  H.check(difference == nil, "second: " .. tostring(difference))
  -- The map must matter, or a frame drawn without it would pass unnoticed.
  local without_map = draw(second, work .. "/nomap.png", options)
  H.check(H.image_difference(without_map, with_map_second) ~= nil, "the map changes nothing")
end)

H.case("a longer batch with a bad file: every good output is its single drawing", function()
  -- More pictures than saves run at once, so drawings wait for each other's
  -- saves; the bad file in the middle must not shift or stop the rest.
  local options = cases[1].options
  local inputs = H.fresh_dir(work .. "/long-in")
  local names = { "a", "b", "bad", "c", "d" }
  local shifts = { a = 0, b = 9, c = 20, d = 33 }
  local args = {}
  for _, name in ipairs(names) do
    local path = inputs .. "/" .. name .. ".png"
    if shifts[name] then shifted_scene(path, shifts[name]) else H.write_file(path, "not a picture\n") end
    args[#args + 1] = path
  end
  local folder = work .. "/long-out"
  args[#args + 1] = folder
  for _, a in ipairs(options) do args[#args + 1] = a end
  local status, _, err = H.run(H.tool(args))
  H.equal(status, 1, "exit status")
  H.check(err:match("^kelvane%-sketch: [^\n]*bad%.png: [^\n]*\n$") ~= nil, "one line about the bad file: " .. err)
  H.equal(table.concat(H.list_dir(folder), " "), "a.png b.png c.png d.png", "files in the output folder")
  for name, _ in pairs(shifts) do
    local single = draw(inputs .. "/" .. name .. ".png", work .. "/long-single-" .. name .. ".png", options)
    local difference = H.image_difference(H.load(folder .. "/" .. name .. ".png"), single)
    H.check(difference == nil, name .. ": " .. tostring(difference))
  end
end)

H.case("presets apply, and options on the command line override them", function()
  local ink = draw(scene_path, work .. "/ink.png", { "--preset", "ink" })
  local _, _, _, alpha = ink:get(FAR_OPAQUE[1], FAR_OPAQUE[2])
  H.equal(alpha, 0, "ink preset: alpha away from lines")
  local b, g, r = ink:get(BAR_MIDDLE[1], BAR_MIDDLE[2])
  H.equal(b .. "," .. g .. "," .. r, "0,0,0", "ink preset: black line")
  local overridden = draw(scene_path, work .. "/ink-red.png",
    { "--preset", "ink", "--line-color", "ff0000", "--mode", "blended", "--output-gamma", "100" })
  b, g, r, alpha = overridden:get(BAR_MIDDLE[1], BAR_MIDDLE[2])
  H.equal(b .. "," .. g .. "," .. r .. "," .. alpha, "0,0,255,255", "overridden line colour, blended")
  local pencil = draw(scene_path, work .. "/pencil.png", {})
  local named = draw(scene_path, work .. "/pencil-named.png", { "--preset", "pencil" })
  H.check(H.image_difference(pencil, named) == nil, "pencil preset differs from the defaults")
end)

-- util-linux's script gives the tool a terminal for standard error.
local has_script = H.run("command -v script") == 0
H.case("a batch on a terminal shows a progress line, and --quiet hides it", function()
  if not has_script then
    print("     (no util-linux script here: terminal not tried)")
    return
  end
  local folder = H.fresh_dir(work .. "/progress")
  local inputs = { scene_path, map_path, folder }
  local status, out = H.run("script -qec " .. H.q(H.tool(inputs)) .. " /dev/null")
  H.equal(status, 0, "exit status")
  -- The first file's line is shown at once; later ones at most four times a
  -- second, so a quick second file may be left out. The line is cleared last.
  H.check(out:find("^\r\27%[K1/2 [^\r]*scene%.png"), "no progress line: " .. ("%q"):format(out))
  H.check(out:find("\r\27%[K$"), "the line is not cleared at the end: " .. ("%q"):format(out))
  for text in out:gmatch("\r\27%[K([^\r]+)") do
    H.check(text:match("^[12]/2 .*scene[%-%w]*%.png$"), "not a progress line: " .. ("%q"):format(text))
  end
  table.insert(inputs, 1, "--quiet")
  status, out = H.run("script -qec " .. H.q(H.tool(inputs)) .. " /dev/null")
  H.equal(status, 0, "exit status with --quiet")
  H.equal(out, "", "terminal output with --quiet")
end)

H.case("the modules are found through KELVANE_MODULE_DIR", function()
  local c = config
  local output = work .. "/env.png"
  local command = "KELVANE_MODULE_DIR=" .. H.q(c.module_dir) .. " " .. H.q(c.interpreter) .. " "
    .. H.q(c.tool) .. " " .. H.q(scene_path) .. " " .. H.q(output)
  for _, a in ipairs(cases[1].options) do command = command .. " " .. H.q(a) end
  local status, _, err = H.run(command)
  H.equal(status, 0, "exit status (" .. tostring(err) .. ")")
  local difference = H.image_difference(H.load(output), H.load(fixtures .. "/" .. cases[1].expected))
  H.check(difference == nil, difference)
end)

H.case("the modules are found in the build tree beside the tool's folder", function()
  local c = config
  local tree = H.fresh_dir(work .. "/tree")
  local package_dir = c.tool:match("^(.*)/[^/]*$") .. "/kelvane_sketch"
  assert(os.execute(("mkdir %s && cp %s %s && cp -R %s %s && ln -s %s %s"):format(H.q(tree .. "/tools"),
    H.q(c.tool), H.q(tree .. "/tools/"), H.q(package_dir), H.q(tree .. "/tools/"), H.q(c.module_dir),
    H.q(tree .. "/build"))) == 0)
  local output = work .. "/tree.png"
  local command = "env -u KELVANE_MODULE_DIR " .. H.q(c.interpreter) .. " "
    .. H.q(tree .. "/tools/kelvane-sketch") .. " " .. H.q(scene_path) .. " " .. H.q(output)
  for _, a in ipairs(cases[2].options) do command = command .. " " .. H.q(a) end
  local status, _, err = H.run(command)
  H.equal(status, 0, "exit status (" .. tostring(err) .. ")")
  local difference = H.image_difference(H.load(output), H.load(fixtures .. "/" .. cases[2].expected))
  H.check(difference == nil, difference)
end)

H.case("an output file is replaced whole and no temporary file is left", function()
  local folder = H.fresh_dir(work .. "/replace")
  local output = folder .. "/out.png"
  H.write_file(output, "old contents")
  draw(scene_path, output, cases[2].options)
  H.equal(table.concat(H.list_dir(folder), " "), "out.png", "files in the folder")
  H.check(H.image_difference(H.load(output), H.load(fixtures .. "/" .. cases[2].expected)) == nil,
    "replaced file is not the drawing")
end)

-- The output's extension picks the format; the committed drawings come back
-- from every lossless one exactly. JPEG has no alpha: the solid drawing, whose
-- ground is transparent, is laid over --background-color (which solid mode
-- does not otherwise use), and the tool says so once.
local function with_option(options, name, value)
  local copy = {}
  for i, a in ipairs(options) do copy[i] = a end
  for i = 1, #copy - 1 do
    if copy[i] == name then
      copy[i + 1] = value
      return copy
    end
  end
  copy[#copy + 1], copy[#copy + 2] = name, value
  return copy
end

-- A preset file goes through the command line's converters: the same
-- settings as a file or as options give the same pixels, and an option on the
-- command line wins over the file, which wins over --preset.
local function preset_file(path, options, extra_lines)
  local lines = { "# kelvane-sketch preset", "" }
  for i = 1, #options - 1, 2 do
    lines[#lines + 1] = options[i]:sub(3) .. " = " .. options[i + 1]
  end
  for _, line in ipairs(extra_lines or {}) do lines[#lines + 1] = line end
  H.write_file(path, table.concat(lines, "\n") .. "\n")
  return path
end

local PRESET_FILE_CASES = {
  { "every setting from the file", file = cases[2].options, options = {}, same_as = cases[2].options },
  { "the command line wins over the file", file = cases[2].options,
    options = { "--line-color", "ff0000", "--merge", "screen" },
    same_as = with_option(with_option(cases[2].options, "--line-color", "ff0000"), "--merge", "screen") },
  { "the file wins over --preset, which fills the rest", file = { "--line-color", "00ff00", "--line-length", "9" },
    options = { "--preset", "ink" },
    same_as = { "--preset", "ink", "--line-color", "00ff00", "--line-length", "9" } },
  { "comments, blanks, spaces and CRLF line ends", file = { "--blur", " 3 \r", "--mode", "solid" },
    extra = { "   # indented comment", "\t", "spread=2" }, options = {},
    same_as = { "--blur", "3", "--mode", "solid", "--spread", "2" } },
}

H.case("preset files: the same pixels as the same options on the command line", function()
  for index, case in ipairs(PRESET_FILE_CASES) do
    local path = preset_file(("%s/case%d.preset"):format(work, index), case.file, case.extra)
    local options = { "--preset-file", path }
    for _, a in ipairs(case.options) do options[#options + 1] = a end
    local from_file = draw(scene_path, work .. "/preset-file.png", options)
    local from_options = draw(scene_path, work .. "/preset-options.png", case.same_as)
    local difference = H.image_difference(from_file, from_options)
    H.check(difference == nil, case[1] .. ": " .. tostring(difference))
  end
  -- The file must matter, or every row above would pass on the defaults.
  local plain = draw(scene_path, work .. "/preset-plain.png", {})
  local filed = draw(scene_path, work .. "/preset-filed.png",
    { "--preset-file", preset_file(work .. "/solid.preset", cases[2].options) })
  H.check(H.image_difference(plain, filed) ~= nil, "the preset file changes nothing")
  H.check(H.image_difference(filed, H.load(fixtures .. "/" .. cases[2].expected)) == nil,
    "the preset file does not draw " .. cases[2].expected)
end)

-- The explorer, when the server module is built: it draws what the command
-- line draws, and its command line and preset file draw the same again.
local has_server = H.exists(config.host_dir .. "/kelvane_server.so")
local has_curl = H.run("command -v curl") == 0

-- BGRA bytes as RGBA, the explorer's order, swapped here independently of the module.
local function rgba_of(picture)
  local bgra, parts = picture:bytes(), {}
  for i = 1, #bgra, 4 do
    local b, g, r, a = bgra:byte(i, i + 3)
    parts[#parts + 1] = string.char(r, g, b, a)
  end
  return table.concat(parts)
end

local function form(options)
  local fields = {}
  for i = 1, #options - 1, 2 do
    fields[#fields + 1] = options[i]:sub(3) .. "=" .. options[i + 1]:gsub(",", "%%2C")
  end
  return table.concat(fields, "&")
end

if not (has_server and has_curl) then
  print("     (no kelvane_server module or no curl here: the explorer not tried)")
else
  local dir = H.fresh_dir(work .. "/explore")
  local url_file, status_file = dir .. "/url", dir .. "/status"
  -- Started with the first drawing's settings, which later requests override.
  local command = H.tool_with({ "--explore", scene_path, "--port", "0" }, cases[1].options)
  assert(os.execute(("sh -c %s >/dev/null 2>&1 &"):format(H.q(
    command .. " >" .. H.q(url_file) .. " 2>" .. H.q(dir .. "/stderr") .. " </dev/null & "
    .. "echo $! >" .. H.q(dir .. "/pid") .. "; wait $!; echo $? >" .. H.q(status_file)))) == 0)
  H.sh("for i in $(seq 200); do [ -s " .. H.q(url_file) .. " ] && break; sleep 0.05; done")
  -- The first address printed, and the secret it carries when the server
  -- asks for one; every request sends it in the server's header.
  local printed = H.read_file(url_file) or ""
  local url = printed:match("^(http://127%.0%.0%.1:%d+/)[^\n]*\n")
  local token = printed:match("^[^\n]*[?&]token=([%w%-%._~]+)")
  local origin = url and url:sub(1, -2)
  local token_header = token and ("-H " .. H.q("X-Kelvane-Token: " .. token) .. " ") or ""

  -- POSTs like the page; returns the HTTP status and the body. curl runs
  -- without the sanitizers' preload, under which it hangs.
  local function post(path, body, output)
    output = output or dir .. "/answer"
    local code = H.sh(("env -u LD_PRELOAD curl -s -o %s -w '%%{http_code}' %s-H %s -H %s --data-binary %s %s"):format(
      H.q(output), token_header, H.q("Origin: " .. tostring(origin)),
      H.q("Content-Type: application/x-www-form-urlencoded"), H.q(body), H.q(url .. path:sub(2))))
    return tonumber(code), H.read_file(output)
  end

  H.case("the explorer prints its address and draws what the command line draws", function()
    H.check(url, "no address on standard output: " .. tostring(H.read_file(url_file)))
    for _, case in ipairs(cases) do
      local code, bytes = post("/draw", form(case.options))
      H.equal(code, 200, case.name .. ": status")
      H.check(bytes == rgba_of(H.load(fixtures .. "/" .. case.expected)),
        case.name .. ": the RGBA bytes are not " .. case.expected)
    end
    local code, png = post("/download", form(cases[2].options), dir .. "/download.png")
    H.equal(code, 200, "download status")
    H.check(H.image_difference(H.load(dir .. "/download.png"), H.load(fixtures .. "/" .. cases[2].expected)) == nil,
      "the download is not " .. cases[2].expected .. " (" .. #png .. " bytes)")
  end)

  H.case("the explorer refuses a bad value with the command line's message", function()
    for _, bad in ipairs({ { "--level-high", "300" }, { "--directions", "axes,sideways" }, { "--merge", "add" } }) do
      local _, _, err = H.run(H.tool({ scene_path, dir .. "/never.png", bad[1], bad[2] }))
      local message = err:match("^kelvane%-sketch: (.-) %(see kelvane%-sketch %-%-help%)\n$")
      local code, body = post("/draw", form(bad))
      H.equal(code, 400, bad[1] .. ": status")
      H.equal(body, message, bad[1] .. ": message")
    end
  end)

  H.case("the explorer's command line and preset file draw the same picture", function()
    for _, case in ipairs(cases) do
      local code, text = post("/command", form(case.options))
      H.equal(code, 200, case.name .. ": command status")
      local rest = text:match("^kelvane%-sketch (.*) scene%-sketch%.png\n$")
      H.check(rest, case.name .. ": not a command that writes scene-sketch.png: " .. text)
      local out = H.fresh_dir(dir .. "/by-command")
      H.sh("cd " .. H.q(out) .. " && " .. H.tool({}) .. " " .. rest .. " scene-sketch.png")
      H.check(H.image_difference(H.load(out .. "/scene-sketch.png"), H.load(fixtures .. "/" .. case.expected)) == nil,
        case.name .. ": the command draws something else: " .. text)
      code, text = post("/preset", form(case.options), dir .. "/saved.preset")
      H.equal(code, 200, case.name .. ": preset status")
      local drawing = draw(scene_path, dir .. "/by-preset.png", { "--preset-file", dir .. "/saved.preset" })
      H.check(H.image_difference(drawing, H.load(fixtures .. "/" .. case.expected)) == nil,
        case.name .. ": the preset file draws something else:\n" .. text)
    end
    -- Only what differs from the defaults is written out; settings the
    -- request leaves out keep the tool's starting values (--image-mix 40).
    local _, text = post("/command", "line-length=6&blur=4&line-color=ff0000")
    H.equal(text, "kelvane-sketch --image-mix 40 --line-color ff0000 " .. scene_path .. " scene-sketch.png\n",
      "a command of one changed setting")
  end)

  H.case("the explorer refuses what is not its own, and goes on drawing", function()
    -- Names of files on disk are never read, however they are spelled.
    for _, path in ipairs({ "/../../../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/etc/passwd",
                            "/explorer/../../tools/kelvane-sketch", "/index.html/" }) do
      local code = H.sh(("env -u LD_PRELOAD curl -s --path-as-is -o /dev/null -w '%%{http_code}' %s%s"):format(
        token_header, H.q(url .. path:sub(2))))
      H.equal(tonumber(code), 404, path .. ": status")
    end
    -- Uploads that are no picture, or a map of another size, are refused with a message.
    local code, body = post("/photo", "not a picture at all")
    H.equal(code, 400, "corrupt photo: status")
    H.check(body and body ~= "" and not body:match("\n."), "corrupt photo: one-line message: " .. tostring(body))
    local small = dir .. "/small.png"
    assert(H.image.new(3, 2, 0xff808080):save_png(small))
    code, body = post("/map", "@" .. small)
    H.equal(code, 400, "map of another size: status")
    H.check(body and body:match("3x2") ~= nil, "map of another size: message names its size: " .. tostring(body))
    code = post("/draw", form(cases[1].options))
    H.equal(code, 200, "a drawing after the refusals")
  end)

  H.case("Ctrl-C ends the explorer cleanly", function()
    H.sh("kill -INT $(cat " .. H.q(dir .. "/pid") .. ")")
    H.sh("for i in $(seq 200); do [ -s " .. H.q(status_file) .. " ] && break; sleep 0.05; done")
    H.equal(H.read_file(status_file), "0\n", "exit status")
    H.equal(H.read_file(dir .. "/stderr"), "", "standard error")
  end)
end

local FLATTEN_NOTE = "kelvane-sketch: JPEG has no transparency: drawings are flattened on the background colour\n"
local JPEG_BACKGROUND = { 0x99, 0x66, 0x33 } -- 336699 as B, G, R

local OUTPUT_CASES = {
  { "lossless WebP", "drawing.webp", 1, {}, exact = true, chunk = "VP8L" },
  { "TIFF, upper-case extension", "drawing.TIF", 2, {}, exact = true },
  { "uncompressed TIFF", "drawing.tiff", 1, { "--compression", "0" }, exact = true, at_least = 96 * 64 * 4 },
  { "PNG at compression 9", "drawing9.png", 2, { "--compression", "9" }, exact = true },
  { "PNG at compression 0", "drawing0.png", 2, { "--compression", "0" }, exact = true, at_least = 96 * 64 * 4 },
  { "lossy WebP", "lossy.webp", 1, { "--quality", "90" }, mean = 3, chunk = "VP8 " },
  { "JPEG flattened on the background colour", "drawing.jpg", 2,
    { "--quality", "100", "--background-color", "336699" }, mean = 2, flatten = true },
}

H.case("outputs by extension: WebP, TIFF, PNG levels and JPEG", function()
  for _, case in ipairs(OUTPUT_CASES) do
    local name, output_name, which, extra = case[1], case[2], case[3], case[4]
    local drawing_case = cases[which]
    local options = drawing_case.options
    for i = 1, #extra, 2 do options = with_option(options, extra[i], extra[i + 1]) end
    local output = work .. "/" .. output_name
    local args = { scene_path, output }
    for _, a in ipairs(options) do args[#args + 1] = a end
    local status, out, err = H.run(H.tool(args))
    H.equal(status, 0, name .. ": exit status (" .. tostring(err) .. ")")
    H.equal(out, "", name .. ": standard output")
    H.equal(err, case.flatten and FLATTEN_NOTE or "", name .. ": standard error")
    if case.at_least then
      H.check(#H.read_file(output) >= case.at_least, name .. ": file smaller than its pixels")
    end
    if case.chunk then
      H.check(H.read_file(output):find(case.chunk, 1, true), name .. ": no " .. case.chunk .. " chunk")
    end
    local got = H.load(output)
    local want = H.load(fixtures .. "/" .. drawing_case.expected)
    if case.exact then
      local difference = H.image_difference(got, want)
      H.check(difference == nil, name .. ": " .. tostring(difference))
    else
      local w, h = want:size()
      H.equal(table.concat({ got:size() }, "x"), w .. "x" .. h, name .. ": size")
      local total = 0
      for y = 0, h - 1 do
        for x = 0, w - 1 do
          local p, q = { got:get(x, y) }, { want:get(x, y) }
          if case.flatten then
            for c = 1, 3 do q[c] = math.floor((q[c] * q[4] + JPEG_BACKGROUND[c] * (255 - q[4]) + 127) / 255) end
            q[4] = 255
          end
          H.equal(p[4], q[4], ("%s: alpha at (%d, %d)"):format(name, x, y))
          for c = 1, 3 do total = total + math.abs(p[c] - q[c]) end
        end
      end
      local mean = total / (w * h * 3)
      H.check(mean <= case.mean, ("%s: mean colour error %.2f"):format(name, mean))
    end
  end
end)

H.case("- reads a picture from standard input and writes the drawing to standard output", function()
  local dir = H.fresh_dir(work .. "/stdio")
  local options = cases[1].options
  local expected = H.read_file(fixtures .. "/" .. cases[1].expected)
  local status, out, err = H.run(H.tool_with({ "-", "-" }, options), scene_path)
  H.equal(status .. err, "0", "status and messages")
  H.write_file(dir .. "/out.png", out)
  H.check(H.image_difference(H.load(dir .. "/out.png"), H.load(fixtures .. "/" .. cases[1].expected)) == nil,
    "standard output is not " .. cases[1].expected)
  -- Each --format is the file the same extension gives.
  for _, format in ipairs({ "png", "jpg", "webp", "tif" }) do
    local by_file = dir .. "/file." .. format
    status, _, err = H.run(H.tool_with({ scene_path, by_file }, options))
    H.equal(status, 0, format .. ": file status (" .. err .. ")")
    status, out, err = H.run(H.tool_with({ "--format", format, scene_path, "-" }, options))
    H.equal(status, 0, format .. ": status (" .. err .. ")")
    H.check(out == H.read_file(by_file), format .. ": standard output differs from " .. by_file)
  end
  H.check(expected ~= nil, "fixture")
  -- Nothing is left where the drawing was made.
  H.equal(table.concat(H.list_dir(dir), " "), "file.jpg file.png file.tif file.webp out.png", "files")
end)

H.case("--threads draws the same at any count, over OMP_NUM_THREADS", function()
  local dir = H.fresh_dir(work .. "/threads")
  for _, count in ipairs({ "1", "3", "7" }) do
    local output = dir .. "/t" .. count .. ".png"
    local status, _, err = H.run("OMP_NUM_THREADS=2 " .. H.tool_with({ scene_path, output, "--threads", count },
      cases[2].options))
    H.equal(status, 0, "status (" .. err .. ")")
    H.check(H.image_difference(H.load(output), H.load(fixtures .. "/" .. cases[2].expected)) == nil,
      "--threads " .. count .. " draws something else")
  end
end)

H.finish()
