-- Running the drawings of files: one input into one output, or several
-- into a folder; pictures, frames taken from videos, and whole videos. All
-- the checks that keep files safe come first (files.lua), then the work.

local files = require "kelvane_sketch.files"
local drawing = require "kelvane_sketch.drawing"
local runtime = require "kelvane_sketch.runtime"
local videos = require "kelvane_sketch.videos"
local cli = require "kelvane_sketch.cli"

local M = {}

-- Extensions read as videos rather than pictures (a still GIF is a picture).
M.VIDEO_INPUTS = { mp4 = true, mov = true, mkv = true, webm = true, avi = true, m4v = true, mpg = true,
                   mpeg = true, ts = true, flv = true, wmv = true, ogv = true, ["3gp"] = true }

function M.is_video_input(path)
  return M.VIDEO_INPUTS[files.extension(path)] == true
end

-- What each job is: "video" (every frame into a video), "still" (one frame
-- of a video into a picture) or "picture".
local function job_kind(input, output)
  local video_in = M.is_video_input(input)
  if videos.is_video_output(output) then return "video" end
  if video_in then return "still" end
  return "picture"
end

-- The jobs of the command line, each { input, output, kind }; a usage error
-- ends the run.
function M.plan(ctx)
  local args, image = ctx.args, ctx.image
  local paths = args.paths
  if #paths < 2 then
    ctx.usage_error("give an input picture and an output file (or several inputs and a folder)")
  end
  local inputs = {}
  for i = 1, #paths - 1 do inputs[i] = paths[i] end
  local target = paths[#paths]
  local jobs
  local into_folder = target ~= "-" and not (#inputs == 1 and not image.is_directory(target)
    and target:sub(-1) ~= "/")
  if #inputs > 1 and target == "-" then
    ctx.usage_error("several inputs need an output folder, not standard output")
  end
  if not into_folder then
    if target ~= "-" then
      local format, problem = image.output_format(target)
      if not format and not videos.is_video_output(target) then ctx.usage_error(problem) end
    elseif args.format and not cli.PICTURE_TYPES[args.format] then
      ctx.usage_error("--format " .. args.format .. ": standard output takes png, jpg, webp or tif")
    end
    jobs = { { input = inputs[1], output = target } }
  else
    if (image.output_format(target) or videos.is_video_output(target)) and not image.is_directory(target) then
      ctx.usage_error(("several inputs need an output folder, not the file name %s"):format(target))
    end
    local problem
    jobs, problem = files.batch_jobs(inputs, target, function(input)
      if args.format then return args.format end
      if M.is_video_input(input) then return files.extension(input) end
      return "png"
    end)
    if not jobs then ctx.usage_error(problem) end
  end
  for _, job in ipairs(jobs) do
    if job.input == "-" and #jobs > 1 then ctx.usage_error("standard input (-) is one picture: give it alone") end
    job.kind = job_kind(job.input, job.output)
    if job.kind == "picture" and videos.is_video_output(job.output) then
      ctx.usage_error(("%s is a picture; --format %s is for videos"):format(job.input, args.format))
    end
    if job.kind == "video" then
      local problem = videos.output_problem(ctx, job.output)
      if problem then ctx.usage_error(problem) end
    end
  end
  local kinds = {}
  for _, job in ipairs(jobs) do kinds[job.kind] = true end
  for _, name in ipairs({ "start", "duration", "frames", "lossless", "video_threads", "audio", "even" }) do
    if args[name] and not kinds.video then
      ctx.usage_error("--" .. name:gsub("_", "-") .. " is for video files: name the output .mp4, .mov, .mkv, "
        .. ".webm or .gif")
    end
  end
  if args.at and not kinds.still then
    ctx.usage_error("--at takes one frame of a video: name a video input and a picture output")
  end
  return jobs, into_folder, target
end

-- The checks made before any work: no output is an input by any path, and
-- what to do with outputs that exist. Returns the jobs to run.
function M.checked(ctx, jobs)
  local args, image = ctx.args, ctx.image
  local on_disk = {}
  for _, job in ipairs(jobs) do
    if job.input ~= "-" and job.output ~= "-" then on_disk[#on_disk + 1] = job end
  end
  local reads = {}
  if args.map then reads[#reads + 1] = args.map end
  if args.preset_file then reads[#reads + 1] = args.preset_file end
  local problem = files.same_file_problem(on_disk, reads, image)
  if problem then ctx.fail(problem, cli.EXIT_USAGE) end
  local run, skipped = files.existing_outputs(on_disk, image, args.no_clobber, args.force)
  if not run then ctx.fail(skipped) end
  if #skipped > 0 then ctx.say(files.skipped_text(skipped)) end
  local kept = {}
  for _, job in ipairs(run) do kept[job] = true end
  local result = {}
  for _, job in ipairs(jobs) do
    if kept[job] or job.input == "-" or job.output == "-" then result[#result + 1] = job end
  end
  return result
end

-- A picture read from standard input.
local function read_stdin(ctx)
  local bytes = io.stdin:read("*a")
  if not bytes or bytes == "" then return nil, "standard input: no picture" end
  return ctx.image.decode(bytes, "standard input", drawing.limits(ctx))
end

-- A drawing written to standard output in the type --format names: the
-- saver writes a scratch file beside the name os.tmpname made (replacing it
-- whole, never through a link), and its bytes go out; both names are removed.
local function write_stdout(ctx, picture, save_options)
  local type = ctx.args.format or "png"
  local scratch = os.tmpname()
  local path = scratch .. "." .. type
  local saved, problem = picture:save(path, save_options)
  local bytes
  if saved then
    local file = io.open(path, "rb")
    if file then
      bytes = file:read("*a")
      file:close()
    end
  end
  os.remove(path)
  os.remove(scratch)
  if not saved then return nil, "standard output: " .. tostring(problem) end
  if not bytes then return nil, "standard output: the drawing could not be read back" end
  local ok, why = io.stdout:write(bytes)
  if ok then ok, why = io.stdout:flush() end
  if not ok then return nil, "standard output: " .. tostring(why) end
  return true
end

function M.run(ctx)
  local args, image, timings, bar = ctx.args, ctx.image, ctx.timings, ctx.progress
  local jobs, into_folder, target = M.plan(ctx)
  jobs = M.checked(ctx, jobs)
  if #jobs == 0 then return 0 end
  ctx.open_progress()
  if into_folder then
    local made, problem = image.make_directory(target)
    if not made then ctx.fail(problem) end
  end
  local map = drawing.load_map(ctx)
  ctx.map = map
  local limits = drawing.limits(ctx)
  local failures = 0
  local save_options = { quality = args.quality, compression = args.compression,
                         background = ctx.settings.background_color }
  -- The next photo is decoded, and the last drawing saved, on threads of
  -- their own while this one is drawn.
  local pictures = 0
  for _, job in ipairs(jobs) do
    if job.kind ~= "video" then pictures = pictures + 1 end
  end
  if pictures > 1 then ctx.leave_cores(runtime.io_cores(image.threads())) elseif args.threads then
    image.threads(args.threads)
  end

  local function ahead(index)
    local job = jobs[index]
    if job and job.kind == "picture" and job.input ~= "-" then return image.load_ahead(job.input, limits) end
    return nil
  end
  local pending = ahead(1)
  -- Saves under way, oldest first: compressing a picture takes longer than
  -- drawing one, so a few run side by side.
  local savings = {}
  local SAVES_AT_ONCE = 3
  local function report(problem)
    bar:clear()
    ctx.say(problem)
    failures = failures + 1
  end
  local function stop_if_signalled()
    local signal = ctx.interrupted()
    if signal then
      for _, s in ipairs(savings) do s.saving:wait() end
      ctx.end_for_signal(signal)
    end
  end
  -- Waits for the oldest save under way and says how it went.
  local function saved()
    local oldest = table.remove(savings, 1)
    if not oldest then return end
    local t = timings:now()
    local ok, detail = oldest.saving:wait()
    timings:lap("write", t)
    oldest.drawing:free()
    if not ok then
      report(detail)
    elseif detail then
      ctx.say_once("JPEG has no transparency: drawings are flattened on the background colour")
    end
  end
  local function progress_fields(index, job)
    return { { "file", job.input }, { "done", index - 1 }, { "total", #jobs } }
  end
  for index, job in ipairs(jobs) do
    if #jobs > 1 then bar:line(("%d/%d %s"):format(index, #jobs, job.input)) end
    -- A video reports its own frames.
    if job.kind ~= "video" then bar:report(progress_fields(index, job)) end
    local problem
    if job.kind == "video" then
      local label = #jobs > 1 and ("%d/%d %s: "):format(index, #jobs, job.input) or nil
      local ok
      ok, problem = videos.draw_video(ctx, job.input, job.output, label)
      if ok then problem = nil end
      pending = ahead(index + 1)
    else
      local t = timings:now()
      local picture
      if job.kind == "still" then
        picture, problem = videos.frame(ctx, job.input, args.at)
      elseif job.input == "-" then
        picture, problem = read_stdin(ctx)
      else
        picture, problem = pending:get()
      end
      pending = ahead(index + 1)
      timings:lap("read", t)
      if picture then
        local w, h = picture:size()
        problem = drawing.map_problem(args.map, map, w, h, job.input .. " is")
        if problem then
          picture:free()
          picture = nil
        end
      end
      if picture then
        local drawn
        drawn, problem = drawing.draw(ctx, ctx.settings, picture, map)
        picture:free()
        if drawn and job.output == "-" then
          t = timings:now()
          local ok
          ok, problem = write_stdout(ctx, drawn, save_options)
          timings:lap("write", t)
          drawn:free()
          if ok then problem = nil end
        elseif drawn then
          if #savings >= SAVES_AT_ONCE then saved() end
          t = timings:now()
          local saving
          saving, problem = image.start_save(drawn, job.output, save_options)
          timings:lap("write", t)
          if saving then
            savings[#savings + 1] = { saving = saving, drawing = drawn }
          else
            drawn:free()
          end
        else
          problem = job.input .. ": " .. problem
        end
      end
    end
    if problem then report(problem) end
    stop_if_signalled()
    collectgarbage()
  end
  while #savings > 0 do saved() end
  stop_if_signalled()
  bar:clear()
  if #jobs == 1 and ctx.last_fields then
    bar:report(ctx.last_fields, true)
  else
    bar:report({ { "done", #jobs }, { "total", #jobs }, { "failed", failures } }, true)
  end
  if args.timings then
    local frames = ctx.frames_drawn
    if frames then
      ctx.say(timings:text(frames, "frames"))
    else
      ctx.say(timings:text(#jobs, #jobs == 1 and "picture" or "pictures"))
    end
  end
  if failures > 0 then return cli.EXIT_FAILED end
  return 0
end

return M
