-- The command line: the parser and its help, the settings it gives, and the
-- command line that draws given settings again (the explorer's Copy command).

local settings = require "kelvane_sketch.settings"
local quoting = require "kelvane_sketch.quoting"
local files = require "kelvane_sketch.files"

local M = {}

M.PROGRAM = "kelvane-sketch"
M.VERSION = require "kelvane_sketch.version"

-- Exit statuses: 1 for a file or drawing that failed, 2 for a command line
-- that cannot be run, 128 + the signal's number for a run ended by SIGHUP,
-- SIGINT or SIGTERM.
M.EXIT_FAILED, M.EXIT_USAGE = 1, 2
M.SIGNALS = { { 1, "SIGHUP", "hung up" }, { 2, "SIGINT", "interrupted, Ctrl-C" }, { 15, "SIGTERM", "terminated" } }

M.PICTURE_TYPES = { png = "png", jpg = "jpg", jpeg = "jpg", webp = "webp", tif = "tif", tiff = "tif" }
M.VIDEO_TYPES = { mp4 = true, mov = true, mkv = true, webm = true, gif = true }

local function direction_help()
  local lines = { "Directions (for --directions, bit values in brackets):" }
  for bit, entry in ipairs(settings.DIRECTIONS) do
    lines[#lines + 1] = ("  %-14s [%3d] %s"):format(entry[1], 2 ^ (bit - 1), entry[2])
  end
  lines[#lines + 1] = "  groups: all (255), axes (3), diagonals (12), slopes (240), none (0)"
  return table.concat(lines, "\n")
end

local function preset_help()
  local lines = { "Presets (--preset NAME; options given on the command line win):" }
  for _, preset in ipairs(settings.PRESETS) do
    lines[#lines + 1] = ("  %-7s %s"):format(preset.name, preset.help)
    local options = {}
    for _, entry in ipairs(settings.SETTINGS) do
      local value = preset.settings[entry.key]
      if value ~= nil then options[#options + 1] = entry.option .. " " .. settings.format_value(entry, value) end
    end
    -- Two options a line keeps the list inside 80 columns.
    for i = 1, #options, 2 do
      lines[#lines + 1] = "          " .. table.concat(options, " ", i, math.min(i + 1, #options))
    end
  end
  return table.concat(lines, "\n")
end

-- A time as FFmpeg reads it: seconds, or [HH:]MM:SS with an optional fraction.
function M.time_option(name)
  return function(text)
    local ok = text:match("^%d+%.?%d*$") or text:match("^%d+:%d%d%.?%d*$")
      or text:match("^%d+:%d%d:%d%d%.?%d*$")
    if not ok then
      return nil, ("%s: '%s' is not a time (seconds, or [HH:]MM:SS[.frac])"):format(name, text)
    end
    return text
  end
end

-- The seconds of a time that time_option accepted.
function M.seconds(text)
  local total = 0
  for part in text:gmatch("[^:]+") do total = total * 60 + tonumber(part) end
  return total
end

local function whole_number(name, low, high, what)
  return function(text)
    local value = tonumber(text)
    if value == nil or value ~= math.floor(value) or value < low or (high and value > high) then
      return nil, ("%s: '%s' is not %s"):format(name, text, what)
    end
    return value
  end
end

local SIZE_UNITS = { [""] = 1, k = 2 ^ 10, m = 2 ^ 20, g = 2 ^ 30, t = 2 ^ 40 }

-- A number of bytes: 512M, 2G, 1.5g, or plain bytes.
function M.byte_size(name)
  return function(text)
    local number, unit = text:lower():match("^(%d+%.?%d*)([kmgt]?)i?b?$")
    if not number or tonumber(number) <= 0 then
      return nil, ("%s: '%s' is not a size such as 512M or 2G"):format(name, text)
    end
    return math.floor(tonumber(number) * SIZE_UNITS[unit])
  end
end

-- A count of pixels: 40000000, 40M, 1.5G (powers of ten, as cameras count).
local function pixel_count(text)
  local number, unit = text:lower():match("^(%d+%.?%d*)([kmg]?)$")
  local scale = { [""] = 1, k = 1e3, m = 1e6, g = 1e9 }
  if not number or tonumber(number) < 1 then
    return nil, ("--max-pixels: '%s' is not a pixel count such as 40M"):format(text)
  end
  return math.floor(tonumber(number) * scale[unit])
end

local function one_of(name, values)
  local set = {}
  for _, value in ipairs(values) do set[value] = true end
  return function(text)
    if set[text] then return text end
    return nil, ("%s: '%s' is not one of %s"):format(name, text, table.concat(values, ", "))
  end
end

local function raw_size(text)
  local w, h = text:match("^(%d+)x(%d+)$")
  w, h = tonumber(w), tonumber(h)
  if not w or w < 1 or h < 1 then
    return nil, ("--raw: '%s' is not a frame size WIDTHxHEIGHT such as 1280x720"):format(text)
  end
  if w * h > 0x1fffffff then
    return nil, ("--raw: %dx%d is %d pixels, more than a picture may have (%d)"):format(w, h, w * h, 0x1fffffff)
  end
  return { width = w, height = h }
end

local PICTURE_FORMATS = table.concat({
  "Picture outputs, chosen by the extension (in a folder: .png, or --format):",
  "  .png         lossless; --compression 0 to 9, default 1",
  "  .jpg .jpeg   --quality 1 to 100, default 90; no transparency: drawings are",
  "               flattened on the --background-color",
  "  .webp        lossless (--compression 0 to 9); lossy with --quality",
  "  .tif .tiff   lossless RGBA; deflate at --compression 1 to 9, 0 uncompressed",
  "  -            standard output, in the type --format names (default png)",
}, "\n")

local VIDEO_INPUTS = table.concat({
  "Video inputs: any file FFmpeg's libraries read (MP4, MOV, MKV, WebM, GIF...).",
  "  to a video output     every frame, keeping timing, sound (--audio) and, where",
  "                        the container cannot store a rotation, turned upright",
  "  to a picture output   one frame: the first, or the one at --at TIME",
  "  several into a folder each keeps its extension, or takes --format's",
}, "\n")

local function status_help()
  local lines = { "Exit status:",
                  "  0    done (also when --no-clobber left every output as it was)",
                  "  1    a file or a drawing failed",
                  "  2    the command line is wrong, or an output is one of the inputs" }
  for _, signal in ipairs(M.SIGNALS) do
    lines[#lines + 1] = ("  %-4d %s (%s)"):format(128 + signal[1], signal[3], signal[2])
  end
  return table.concat(lines, "\n")
end

function M.build_parser(argparse)
  local PROGRAM = M.PROGRAM
  local parser = argparse(PROGRAM)
    :description("Turns videos and pictures into line drawings. A video and an output video "
      .. "(.mp4, .mov, .mkv, .webm or .gif) draws every frame, keeping its timing and sound; "
      .. "one picture (or video frame) and an output file "
      .. "(.png, .jpg, .webp or .tif, see below) draws one picture; "
      .. "several inputs and a folder draw each into the folder under its own name "
      .. "(pictures with .png, videos with their own extension, or --format); "
      .. "--raw draws a stream of BGRA video frames from standard input to standard output. "
      .. "A file name - is standard input or output.")
    :epilog(preset_help() .. "\n\n" .. direction_help() .. "\n\n" .. PICTURE_FORMATS .. "\n\n"
      .. VIDEO_INPUTS .. "\n\n"
      .. "The modules Kelvane.so and kelvane_image.so are looked for first in --module-dir "
      .. "or $KELVANE_MODULE_DIR (and its host/ folder), then through package.cpath, "
      .. "then in ../lib/lua/5.1 from the tool's own real folder (where an install into a prefix "
      .. "puts them), then in the build tree: ../build and ../build/host.\n\n"
      .. "Files are safe: an output that is an input by any path is refused before any work, "
      .. "and a file is replaced whole or not at all.\n\n"
      .. status_help())
    :help_max_width(80)
    :usage("Usage: " .. PROGRAM .. " [options] VIDEO OUTPUT.mp4|.mov|.mkv|.webm|.gif\n"
      .. "       " .. PROGRAM .. " [options] INPUT OUTPUT.png|.jpg|.webp|.tif|-\n"
      .. "       " .. PROGRAM .. " [options] INPUT... FOLDER\n"
      .. "       " .. PROGRAM .. " [options] --raw WIDTHxHEIGHT <frames.bgra >drawings.bgra\n"
      .. "       " .. PROGRAM .. " [options] --explore PHOTO [--port N] [--listen ADDRESS]")
  parser:argument("paths", "Input pictures or videos, then the output file or folder.")
    :args("*")
  parser:flag("--version", "Print the version and exit.")
    :action(function()
      io.stdout:write(PROGRAM, " ", M.VERSION, "\n")
      os.exit(0)
    end)

  local no_clobber = parser:flag("-n --no-clobber", "Leave an output that exists as it is: a batch "
    .. "skips it, says so and draws the others, so an interrupted batch can be run again.")
  local force = parser:flag("-f --force", "Replace an existing output even when it is read-only.")
  parser:mutex(no_clobber, force)

  parser:group("Input and output",
    parser:option("--preset", "Start from a named preset (see below): pencil, ink or tint.")
      :argname("<name>")
      :convert(settings.preset_named),
    parser:option("--preset-file", "Read settings from a preset file: lines of NAME = VALUE, "
      .. "the long option names without the dashes; # starts a comment line. Options on the "
      .. "command line win over the file, and the file over --preset.")
      :argname("<file>"),
    parser:option("--map", "Map image of the same size as the input: its brightness scales the line "
      .. "length pixel by pixel (white full length, black none).")
      :argname("<file>"),
    parser:option("--raw", "Raw video mode: read frames of WIDTHxHEIGHT 32-bit BGRA pixels from "
      .. "standard input and write each drawing to standard output in the same format.")
      :argname("<WxH>")
      :convert(raw_size),
    no_clobber, force,
    parser:option("--format", "Output type for standard output (-) and for a folder: "
      .. "png, jpg, webp or tif; for videos into a folder also mp4, mov, mkv, webm or gif.")
      :argname("<type>")
      :convert(function(text)
        local lower = text:lower():gsub("^%.", "")
        if M.PICTURE_TYPES[lower] or M.VIDEO_TYPES[lower] then return lower end
        return nil, ("--format: '%s' is not one of png, jpg, webp, tif, mp4, mov, mkv, webm, gif"):format(text)
      end),
    parser:flag("--quiet", "No progress line, even on a terminal."),
    parser:option("--progress", "Write progress as key=value lines, as ffmpeg -progress does, "
      .. "to FILE, or - for standard error; each block ends with progress=continue, the last "
      .. "with progress=end.")
      :argname("<file>"),
    parser:flag("--timings", "At the end, say on standard error where the time went: "
      .. "reading, prefilter, storing, drawing, writing."),
    parser:option("--threads", "Threads the drawing uses (instead of OMP_NUM_THREADS). Default: "
      .. "all cores, less those left to decoding and encoding beside it.")
      :argname("<count>")
      :convert(whole_number("--threads", 1, 4096, "a whole number 1 to 4096")),
    parser:option("--max-memory", "Refuse, before decoding, a picture whose decoding and drawing "
      .. "would need more memory than this (such as 2G). Default: half the memory the machine has "
      .. "available.")
      :argname("<bytes>")
      :convert(M.byte_size("--max-memory")),
    parser:option("--max-pixels", "Refuse, before decoding, a picture of more pixels than this "
      .. "(such as 100M).")
      :argname("<count>")
      :convert(pixel_count),
    parser:option("--quality", "Encoder quality 1 to 100 (100 best, largest) for lossy outputs: "
      .. ".jpg, lossy .webp, and videos (H.264 CRF round((100 - q) * 51 / 99), VP9 CRF "
      .. "round((100 - q) * 63 / 99)). Default: .jpg 90, .webp lossless, videos 65.")
      :argname("<1-100>")
      :convert(whole_number("--quality", 1, 100, "a whole number 1 to 100")),
    parser:option("--compression", "PNG, TIFF and lossless WebP compression effort 0 to 9: higher is smaller "
      .. "and slower. Default 1 (line drawings compress well even at fast settings).")
      :argname("<0-9>")
      :convert(whole_number("--compression", 0, 9, "a whole number 0 to 9")),
    parser:flag("--lossless", "Video into .mkv: lossless FFV1 instead of H.264."),
    parser:option("--audio", "Video: copy the sound, encode it to the container's usual codec "
      .. "(Opus for .webm, AAC for .mp4 and .mov), or leave it out. Default: copy where the "
      .. "container can hold it, otherwise encode, and say so.")
      :argname("<copy|encode|none>")
      :convert(one_of("--audio", { "copy", "encode", "none" })),
    parser:option("--even", "Video into H.264: an odd width or height is padded with the "
      .. "background colour or cropped to even. Default pad.")
      :argname("<pad|crop>")
      :convert(one_of("--even", { "pad", "crop" })),
    parser:option("--video-threads", "Video: threads that FFmpeg decodes and encodes with, each; "
      .. "the drawing takes the other cores. Default: half the cores for FFV1, a third "
      .. "otherwise.")
      :argname("<count>")
      :convert(whole_number("--video-threads", 1, 256, "a whole number 1 to 256")),
    parser:option("--start", "Video: draw from this time on (seconds, or [HH:]MM:SS[.frac]).")
      :argname("<time>")
      :convert(M.time_option("--start")),
    parser:option("--duration", "Video: draw this much of the video (seconds, or [HH:]MM:SS[.frac]).")
      :argname("<time>")
      :convert(M.time_option("--duration")),
    parser:option("--frames", "Video: draw at most this many frames.")
      :argname("<count>")
      :convert(whole_number("--frames", 1, nil, "a whole number of at least 1")),
    parser:option("--at", "Video to a picture, and in the explorer: the frame at this time "
      .. "(seconds, or [HH:]MM:SS[.frac]). Default: the first frame.")
      :argname("<time>")
      :convert(M.time_option("--at")),
    parser:option("--explore", "Open PHOTO (or a frame of a video) in the explorer: a page in the "
      .. "web browser that shows the drawing as the settings change, and gives the command line or "
      .. "preset file that draws it. The other options are the starting values.")
      :argname("<photo>"),
    parser:option("--port", "Explorer: the port to listen on; default 0, any free port.")
      :argname("<port>")
      :convert(whole_number("--port", 0, 65535, "a port number 0 to 65535")),
    parser:option("--listen", "Explorer: the address to listen on instead of 127.0.0.1. "
      .. "Anyone who can reach that address and has the printed address can use the explorer.")
      :argname("<address>"),
    parser:option("--module-dir", "Folder holding Kelvane.so and kelvane_image.so (or host/kelvane_image.so), "
      .. "searched before package.cpath; also $KELVANE_MODULE_DIR.")
      :argname("<dir>")
  )

  local function add(group_name, entries)
    local options = {}
    for _, entry in ipairs(entries) do
      options[#options + 1] = parser:option(entry.option,
        ("%s Range %s, default %s."):format(entry.help, entry.range, settings.format_default(entry)))
        :argname(entry.argname)
        :convert(function(text) return settings.convert_setting(entry, text) end)
    end
    parser:group(group_name, unpack(options))
  end
  add("Prefilter", settings.PREFILTER)
  add("Drawing", settings.PARAMETERS)
  return parser
end

-- The parsed arguments, or nil and one line (argparse puts its suggestion
-- on a line of its own).
function M.parse(argparse, argv)
  local ok, args = M.build_parser(argparse):pparse(argv)
  if not ok then return nil, (tostring(args):gsub("\nDid you mean", "; did you mean"):gsub("\n", " ")) end
  return args
end

-- The settings the command line gives, by key (nil where it gives none).
function M.given_settings(args)
  local given = {}
  for _, entry in ipairs(settings.SETTINGS) do
    given[entry.key] = args[(entry.option:sub(3):gsub("-", "_"))]
  end
  return given
end

-- The command that draws `values` into NAME-sketch.png: only the options that
-- differ from the preset (or the defaults), each value quoted for the shell.
function M.command_line(values, preset, photo_name, map_name, extra)
  local base = settings.layered_settings({ preset and preset.settings or {} })
  local words = { M.PROGRAM }
  if preset and next(preset.settings) then
    words[#words + 1] = "--preset " .. preset.name
  end
  for _, entry in ipairs(settings.SETTINGS) do
    if values[entry.key] ~= base[entry.key] then
      words[#words + 1] = entry.option .. " " .. quoting.shell_word(settings.format_value(entry, values[entry.key]))
    end
  end
  if map_name then words[#words + 1] = "--map " .. quoting.path_word(map_name) end
  for _, word in ipairs(extra or {}) do words[#words + 1] = quoting.shell_word(word) end
  words[#words + 1] = quoting.path_word(photo_name)
  words[#words + 1] = quoting.path_word(files.base_name(photo_name, "photo") .. "-sketch.png")
  return table.concat(words, " ")
end

return M
