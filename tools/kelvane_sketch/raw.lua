-- Raw mode (--raw WxH): 32-bit BGRA frames from standard input, each drawing
-- to standard output in the same format, for pipes between ffmpeg commands.

local drawing = require "kelvane_sketch.drawing"
local runtime = require "kelvane_sketch.runtime"

local M = {}

function M.run(ctx, size)
  local args, image, timings, progress = ctx.args, ctx.image, ctx.timings, ctx.progress
  if #args.paths > 0 then
    ctx.usage_error("--raw reads standard input and writes standard output; remove the file names")
  end
  local width, height = size.width, size.height
  ctx.open_progress()
  local map = drawing.load_map(ctx)
  local problem = drawing.map_problem(args.map, map, width, height, "the frames are")
  if problem then ctx.fail(problem) end
  -- The programs on either side of the pipe work at the same time.
  ctx.leave_cores(runtime.io_cores(image.threads()))
  local frame_bytes = width * height * 4
  -- Two frames and two canvases for the whole stream, used in turn: the next
  -- frame is read, straight into its image, and the last drawing written,
  -- straight from its canvas, on threads of their own while this frame is
  -- drawn.
  local frames, canvases = {}, {}
  for i = 1, 2 do
    frames[i], problem = image.new(width, height)
    if frames[i] then canvases[i], problem = image.new(width, height) end
    if not canvases[i] then ctx.fail("standard input: " .. problem) end
  end
  local function stopped(what)
    local signal = ctx.interrupted()
    if signal then ctx.end_for_signal(signal, what) end
  end
  local reading = image.start_read(frames[1], 0)
  local writing
  local count = 0
  local started = timings:now()
  while true do
    local turn = count % 2 + 1
    local t = timings:now()
    local got
    got, problem = reading:wait()
    timings:lap("read", t)
    if got == false then break end
    if got == nil then
      stopped()
      ctx.fail(("standard input: frame %d is %s; is the size %dx%d right?"):format(count + 1, problem, width, height))
    end
    reading = image.start_read(frames[3 - turn], 0)
    local drawn
    drawn, problem = drawing.draw(ctx, ctx.settings, frames[turn], map, canvases[turn])
    if not drawn then ctx.fail("standard input: frame " .. (count + 1) .. ": " .. problem) end
    -- Frames leave in order: the last one is out before this one starts.
    t = timings:now()
    if writing then
      local written, write_problem = writing:wait()
      if not written then stopped() ctx.fail("standard output: " .. tostring(write_problem)) end
    end
    writing = image.start_write(canvases[turn], 1)
    timings:lap("write", t)
    count = count + 1
    stopped()
    progress:line(("frame %d"):format(count))
    local elapsed = timings:now() - started
    progress:report({ { "frame", count }, { "fps", ("%.2f"):format(elapsed > 0 and count / elapsed or 0) } })
  end
  if writing then
    local t = timings:now()
    local written, write_problem = writing:wait()
    timings:lap("write", t)
    if not written then stopped() ctx.fail("standard output: " .. tostring(write_problem)) end
  end
  progress:clear()
  if count == 0 then ctx.fail("standard input: no frames (expected " .. frame_bytes .. "-byte BGRA frames)") end
  local elapsed = timings:now() - started
  progress:report({ { "frame", count }, { "fps", ("%.2f"):format(elapsed > 0 and count / elapsed or 0) } }, true)
  if args.timings then ctx.say(timings:text(count, "frames")) end
end

return M
