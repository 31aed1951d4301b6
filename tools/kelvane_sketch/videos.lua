-- Video files: every frame of a video drawn into another video, and one
-- frame taken from a video as a picture.

local drawing = require "kelvane_sketch.drawing"
local runtime = require "kelvane_sketch.runtime"
local progress = require "kelvane_sketch.progress"
local cli = require "kelvane_sketch.cli"
local files = require "kelvane_sketch.files"

local M = {}

function M.is_video_output(path)
  return cli.VIDEO_TYPES[files.extension(path)] == true
end

-- kelvane_video, loaded once into the context.
function M.load(ctx)
  if not ctx.video then
    ctx.video = ctx.require("kelvane_video", "video files need FFmpeg's libraries (Debian packages "
      .. "libavformat59, libavcodec59, libavfilter8, libswscale6), loaded by kelvane_video.so")
  end
  return ctx.video
end

-- The threads FFmpeg gets for each of decoding and encoding; the drawing
-- keeps off them.
local function share_cores(ctx)
  local cores = ctx.cores or ctx.image.threads()
  ctx.cores = cores
  local ffmpeg = ctx.args.video_threads or runtime.video_cores(cores, ctx.args.lossless)
  ctx.leave_cores(ffmpeg)
  return ffmpeg
end

-- Whether the frames are turned upright before drawing: where the output
-- cannot store the input's rotation.
local function upright_for(video, output)
  if not video.stores_rotation then return nil end
  return not video.stores_rotation(output)
end

-- Says the lines of a writer's or reader's note, each once in the run.
local function say_note(ctx, output, note)
  if not note then return end
  for line in tostring(note):gmatch("[^\n]+") do ctx.say_once(output .. ": " .. line) end
end

local function say_turned(ctx, input, output, info)
  if info.turned and info.turned ~= 0 then
    ctx.say_once(("%s: frames turned upright by %d degrees, since %s cannot store a rotation")
      :format(input, info.turned, output))
  end
end

-- A refusal the command line causes (an output type that cannot be made).
function M.output_problem(ctx, output)
  local _, problem = M.load(ctx).output_kind(output, ctx.args.lossless)
  if problem then return output .. ": " .. problem end
  return nil
end

-- Draws every frame of `input` into `output`; true, or nil and the message.
-- A signal ends the run, with nothing written.
function M.draw_video(ctx, input, output, label)
  local args, image, timings, bar = ctx.args, ctx.image, ctx.timings, ctx.progress
  local video = M.load(ctx)
  local ffmpeg_threads = share_cores(ctx)
  local reader, problem = video.open(input, { start = args.start, duration = args.duration,
    frames = args.frames, threads = ffmpeg_threads, upright = upright_for(video, output) })
  if not reader then return nil, problem end
  local info = reader:info()
  local width, height = info.width, info.height
  local map = ctx.map
  problem = drawing.map_problem(args.map, map, width, height, "the video " .. input .. " is")
  if problem then reader:close() return nil, problem end
  local frame, canvas
  frame, problem = image.new(width, height)
  if frame then canvas, problem = image.new(width, height) end
  if not canvas then reader:close() return nil, input .. ": " .. problem end
  local writer, note = video.create(output, reader, { quality = args.quality, lossless = args.lossless,
    threads = ffmpeg_threads, audio = args.audio, even = args.even,
    background = ctx.settings.background_color })
  if not writer then reader:close() return nil, note end
  say_turned(ctx, input, output, info)
  say_note(ctx, output, note)

  local function give_up(message)
    writer:abort()
    reader:close()
    frame:free()
    canvas:free()
    local signal = ctx.interrupted()
    if signal then ctx.end_for_signal(signal, output .. " was not written") end
    return nil, message
  end

  local total = info.frames
  local started = timings:now()
  local count = 0
  local rate = tonumber(info.rate)
  local function report(finished)
    local elapsed = timings:now() - started
    local fps = elapsed > 0 and count / elapsed or 0
    local fields = { { "file", input }, { "frame", count }, { "fps", ("%.2f"):format(fps) } }
    if total then fields[#fields + 1] = { "total_frames", total } end
    if rate and rate > 0 then fields[#fields + 1] = { "out_time", progress.out_time(count / rate) } end
    ctx.last_fields = fields
    bar:report(fields, false, finished)
    local text = total and ("frame %d of %d"):format(count, total) or ("frame %d"):format(count)
    text = (label or "") .. text .. (", %.1f frames/s"):format(fps)
    if total and fps > 0 and total > count then
      text = text .. ", " .. progress.clock_text((total - count) / fps) .. " left"
    end
    bar:line(text)
  end
  while true do
    local t = timings:now()
    local pts
    pts, problem = reader:read(frame)
    timings:lap("read", t)
    if pts == false then break end
    if pts == nil then
      return give_up(("%s; %d frames were drawn and %s was not written"):format(problem, count, output))
    end
    local drawn
    drawn, problem = drawing.draw(ctx, ctx.settings, frame, map, canvas)
    if not drawn then return give_up(("%s: frame %d: %s"):format(input, count + 1, problem)) end
    local written
    t = timings:now()
    written, problem = writer:write(canvas, pts)
    timings:lap("write", t)
    if not written then return give_up(problem) end
    count = count + 1
    if ctx.interrupted() then return give_up("interrupted") end
    report(false)
  end
  if count == 0 then return give_up(input .. ": no frames to draw in the chosen part of the video") end
  local t = timings:now()
  local finished
  finished, problem = writer:finish()
  timings:lap("write", t)
  if not finished then return give_up(problem) end
  reader:close()
  frame:free()
  canvas:free()
  report(true)
  bar:clear()
  ctx.frames_drawn = (ctx.frames_drawn or 0) + count
  return true
end

-- One frame of a video, as a picture: the first, or the first at or after
-- `at` seconds (text as --at takes it). Turned upright, since a picture
-- stores no rotation.
function M.frame(ctx, input, at)
  local video = M.load(ctx)
  local options = { frames = 1, threads = 1, upright = true }
  if at then options.start = at end
  local reader, problem = video.open(input, options)
  if not reader then return nil, problem end
  local info = reader:info()
  local picture
  picture, problem = ctx.image.new(info.width, info.height)
  if not picture then reader:close() return nil, input .. ": " .. problem end
  local pts
  pts, problem = reader:read(picture)
  reader:close()
  if pts == false then
    picture:free()
    return nil, ("%s: no frame%s"):format(input, at and (" at " .. at) or "")
  end
  if pts == nil then picture:free() return nil, problem end
  say_turned(ctx, input, "a picture", info)
  return picture
end

return M
