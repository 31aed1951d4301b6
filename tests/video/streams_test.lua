-- What a writer takes along besides the frames: sound copied, encoded to the
-- container's usual codec or left out, each choice said once; a copied
-- stream whose decoder does not open is dropped, or refused under "copy";
-- subtitles kept where the container holds them and said when not.

local here = arg[0]:match("^(.*)/[^/]*$") or "."
package.path = here .. "/?.lua;" .. package.path
local C = require("common").setup(arg)
local H = C.H

local picture = "-f lavfi -i testsrc2=size=64x48:rate=10"
local tone = "-f lavfi -i sine=frequency=440:sample_rate=44100"
local aac = C.generate("aac.mp4", picture .. " " .. tone .. " -t 2 -c:v libx264 -pix_fmt yuv420p -c:a aac")
local flac = C.generate("flac.mkv", picture .. " " .. tone .. " -t 2 -c:v ffv1 -c:a flac")
local opus = C.generate("opus.webm", picture .. " " .. tone .. " -t 2 -c:v libvpx-vp9 -deadline realtime -c:a libopus")

-- The same WebM with the channel count of its Opus header set to 0: the
-- header a decoder needs before any packet is broken, the packets are not.
local broken = C.work .. "/broken-opus.webm"
do
  local data = H.read_file(opus)
  local at = data:find("OpusHead", 1, true)
  assert(at and data:byte(at + 9) == 1, "the WebM carries a mono Opus header")
  H.write_file(broken, data:sub(1, at + 8) .. "\0" .. data:sub(at + 10))
end

-- AAC whose every packet is scrambled (FFmpeg's noise filter on packets):
-- its decoder opens, but no packet decodes.
local scrambled = C.generate("scrambled-aac.mkv", "-i " .. H.q(aac) .. " -c copy -bsf:a noise=amount=1")

-- The sound of a file as mono 48 kHz samples: its length in seconds, its
-- pitch by rising zero crossings, and its loudness (RMS of 16-bit samples).
local function sound_of(path)
  local data = H.sh(H.q(C.ffmpeg) .. " -v error -i " .. H.q(path) .. " -vn -ac 1 -ar 48000 -f s16le -")
  local count, crossings, squares, last = #data / 2, 0, 0, 0
  for i = 1, #data - 1, 2 do
    local value = data:byte(i) + data:byte(i + 1) * 256
    if value >= 32768 then value = value - 65536 end
    if last < 0 and value >= 0 then crossings = crossings + 1 end
    squares = squares + value * value
    last = value
  end
  local seconds = count / 48000
  return seconds, crossings / seconds, math.sqrt(squares / math.max(count, 1))
end

local function audio_codecs(path)
  local names = {}
  for _, s in ipairs(C.streams(path, "a", "codec_name")) do names[#names + 1] = s.codec_name end
  return table.concat(names, ",")
end

-- Decoding the whole file, its picture and sound, says nothing (subtitles
-- are read back as text where they matter).
local function plays_cleanly(path)
  local status, _, err = H.run(H.q(C.ffmpeg) .. " -v error -i " .. H.q(path) .. " -map 0:v -map 0:a? -f null -")
  H.equal(status, 0, "decoding " .. path)
  H.equal(err, "", "decoder messages for " .. path)
end

local SOUND_CASES = {
  -- input, output, options, audio codecs of the output, the note (nil: none)
  { "AAC into WebM", aac, "aac.webm", nil, "opus", "cannot hold the input's aac audio: it is encoded as Opus" },
  { "AAC into MP4 stays copied", aac, "aac.mp4", nil, "aac", nil },
  { "FLAC into MP4", flac, "flac.mp4", nil, "aac", "cannot hold the input's flac audio: it is encoded as AAC" },
  { "FLAC into MKV stays copied", flac, "flac.mkv", nil, "flac", nil },
  { "lossless sound encoded into MKV stays lossless", flac, "flac-encoded.mkv", { audio = "encode" }, "flac", nil },
  { "AAC encoded again for MP4", aac, "aac-encoded.mov", { audio = "encode" }, "aac", nil },
  { "AAC encoded into MKV", aac, "aac-encoded.mkv", { audio = "encode" }, "opus", nil },
  { "Opus into WebM stays copied", opus, "opus.webm", { audio = "copy" }, "opus", nil },
  { "no sound", aac, "none.mp4", { audio = "none" }, "", nil },
}

H.case("sound is copied, encoded to the container's codec or left out, and said once", function()
  local dir = H.fresh_dir(C.work .. "/sound")
  for _, case in ipairs(SOUND_CASES) do
    local name, input, output, options, codecs, said = case[1], case[2], case[3], case[4], case[5], case[6]
    local out = dir .. "/" .. output
    local note, info, count = C.through(input, out, nil, options)
    H.check(note ~= nil, name .. ": refused: " .. tostring(info))
    H.equal(count, 20, name .. ": frames")
    if said then
      H.check(note and note:find(said, 1, true) ~= nil, name .. ": note " .. tostring(note))
      H.equal(C.note_lines(note), 1, name .. ": lines of the note")
    else
      H.equal(note, false, name .. ": note")
    end
    H.equal(audio_codecs(out), codecs, name .. ": sound streams")
    plays_cleanly(out)
    if codecs ~= "" then
      local seconds, pitch, loudness = sound_of(out)
      H.check(math.abs(seconds - 2) < 0.1, ("%s: %.3f s of sound"):format(name, seconds))
      H.check(math.abs(pitch - 440) < 10, ("%s: a tone of %.1f Hz"):format(name, pitch))
      H.check(loudness > 1000, ("%s: RMS %.0f"):format(name, loudness))
    end
  end
  H.equal(C.leftovers(dir), "", "temporary files left")
end)

H.case("sound that cannot be copied is refused under audio = \"copy\", leaving nothing", function()
  local dir = H.fresh_dir(C.work .. "/refused")
  local cases = {
    { aac, "out.webm", "a .webm file cannot hold the input's aac audio" },
    { flac, "out.mp4", "a .mp4 file cannot hold the input's flac audio" },
    { aac, "out.gif", "GIF holds no sound" },
    { broken, "out.webm", "the input's opus audio cannot be copied: its decoder does not open" },
    { scrambled, "out.mkv", "the input's aac audio cannot be copied: its first packets do not decode" },
  }
  for _, case in ipairs(cases) do
    local note, problem = C.through(case[1], dir .. "/" .. case[2], nil, { audio = "copy" })
    H.equal(note, nil, case[2] .. ": a refusal")
    H.check(problem:find(case[3], 1, true) ~= nil, case[2] .. ": message " .. tostring(problem))
    H.check(problem:find(case[2], 1, true) ~= nil, case[2] .. ": names the output")
  end
  H.equal(table.concat(H.list_dir(dir), " "), "", "files left")
end)

H.case("a corrupt Opus header: the stream is dropped with a note, and the output plays", function()
  -- ffmpeg itself copies such a stream unchanged into a file whose sound
  -- does not open; the module checks the decoder first, then its first
  -- packets.
  local dir = H.fresh_dir(C.work .. "/corrupt")
  local cases = {
    { broken, ".webm", "the input's opus audio is left out: its decoder does not open" },
    { scrambled, ".mkv", "the input's aac audio is left out: its first packets do not decode" },
  }
  for _, case in ipairs(cases) do
    for _, options in ipairs({ {}, { audio = "encode" } }) do
      local out = dir .. "/drawn-" .. (options.audio or "default") .. case[2]
      local note, _, count = C.through(case[1], out, nil, options)
      H.equal(count, 20, out .. ": frames")
      H.check(note and note:find(case[3], 1, true) ~= nil, out .. ": note " .. tostring(note))
      H.equal(C.note_lines(note), 1, out .. ": lines of the note")
      H.equal(audio_codecs(out), "", out .. ": sound streams")
      plays_cleanly(out)
    end
  end
  -- The same file with its header intact keeps its sound.
  local good = dir .. "/intact.webm"
  H.equal(C.through(opus, good), false, "no note for intact sound")
  H.equal(audio_codecs(good), "opus", "sound kept")
  plays_cleanly(good)
end)

-- Two subtitle streams beside the sound.
local subtitles_text = "1\n00:00:00,200 --> 00:00:00,900\nfirst line\n\n2\n00:00:01,000 --> 00:00:01,800\nsecond line\n"
H.write_file(C.work .. "/lines.srt", subtitles_text)
local subtitled = C.generate("subtitled.mkv", "-i " .. H.q(aac) .. " -i " .. H.q(C.work .. "/lines.srt") .. " -i "
  .. H.q(C.work .. "/lines.srt") .. " -map 0 -map 1 -map 2 -c:v copy -c:a copy -c:s srt")

local function subtitle_text(path, index)
  return H.sh(H.q(C.ffmpeg) .. " -v error -i " .. H.q(path) .. " -map 0:s:" .. index .. " -f srt -")
end

H.case("subtitles are kept in MKV, and said in one line where they are left out", function()
  local dir = H.fresh_dir(C.work .. "/subtitles")
  local kept = dir .. "/kept.mkv"
  H.equal(C.through(subtitled, kept), false, "note for MKV")
  local streams = C.streams(kept, "s", "codec_name")
  H.equal(#streams, 2, "subtitle streams kept")
  for i = 0, 1 do H.equal(subtitle_text(kept, i), subtitle_text(subtitled, i), "text of subtitles " .. i) end
  H.check(subtitle_text(kept, 0):find("second line", 1, true) ~= nil, "the subtitles' text is there")

  for _, output in ipairs({ "left.mp4", "left.webm", "left.gif" }) do
    local out = dir .. "/" .. output
    local note = C.through(subtitled, out)
    H.check(note, output .. ": a note")
    local lines = 0
    for line in note:gmatch("[^\n]+") do
      if line:find("subtitles", 1, true) then
        lines = lines + 1
        H.check(line:find("subrip subtitles", 1, true) and line:find("left out", 1, true), output .. ": " .. line)
      end
    end
    H.equal(lines, 1, output .. ": lines about the subtitles in " .. note)
    H.equal(#C.streams(out, "s", "codec_name"), 0, output .. ": subtitle streams")
  end
  H.equal(C.leftovers(dir), "", "temporary files left")
end)

H.case("subtitles and a timecode track: kept where held, the rest said in one line", function()
  local dir = H.fresh_dir(C.work .. "/mixed")
  -- MOV with its own kind of subtitles and a timecode (data) track.
  local mixed = C.generate("mixed.mov", "-i " .. H.q(aac) .. " -i " .. H.q(C.work .. "/lines.srt")
    .. " -map 0 -map 1 -c:v copy -c:a copy -c:s mov_text -timecode 01:00:00:00")
  H.equal(#C.streams(mixed, "d", "codec_type"), 1, "the input has a data stream")
  local cases = {
    -- output, subtitle streams kept, what the one line names
    { "mixed.mp4", 1, { "tmcd data" } },
    { "mixed.webm", 0, { "mov_text subtitles", "tmcd data" } },
  }
  for _, case in ipairs(cases) do
    local out = dir .. "/" .. case[1]
    local note = C.through(mixed, out)
    H.check(note, case[1] .. ": a note")
    local said = {}
    for line in note:gmatch("[^\n]+") do
      if line:find("left out", 1, true) then said[#said + 1] = line end
    end
    H.equal(#said, 1, case[1] .. ": lines saying what is left out in " .. note)
    for _, what in ipairs(case[3]) do
      H.check(said[1]:find(what, 1, true) ~= nil, case[1] .. ": '" .. what .. "' not in " .. said[1])
    end
    H.equal(#C.streams(out, "s", "codec_name"), case[2], case[1] .. ": subtitle streams")
    if case[2] > 0 then H.equal(subtitle_text(out, 0), subtitle_text(mixed, 0), case[1] .. ": subtitle text") end
    plays_cleanly(out)
  end
end)

H.finish()
