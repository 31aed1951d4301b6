-- The run context every part of the tool is handed: what was asked (args,
-- settings), the loaded modules, and how to speak and end. Also the two
-- rules that more than one part needs: how a module fails to load, and how
-- many cores the drawing leaves to work that runs beside it.

local cli = require "kelvane_sketch.cli"

local M = {}

-- Threads for the drawing when `beside` cores go to reading, writing,
-- decoding or encoding at the same time: a parallel loop waits for its
-- slowest thread, so it keeps off theirs.
function M.threads_beside(cores, beside)
  if cores > beside then return cores - beside end
  return cores
end

-- Cores a stream of pictures or raw frames leaves to its reads and writes.
function M.io_cores(cores)
  if cores <= 2 then return 0 end
  return cores >= 8 and 2 or 1
end

-- Cores FFmpeg gets for decoding and encoding a video.
function M.video_cores(cores, lossless)
  return math.max(1, math.floor(cores / (lossless and 2 or 3)))
end

-- The message for a module that does not load: what to do about it, then
-- the whole reason Lua gives (every place it looked, a line each).
function M.load_failure(name, reason, hint)
  return ("cannot load the module %s (%s): %s"):format(name,
    hint or "build it, or point --module-dir or KELVANE_MODULE_DIR at the folder that holds it", tostring(reason))
end

function M.new(script_folder)
  local ctx = { program = cli.PROGRAM, script_folder = script_folder }

  function ctx.say(message)
    io.stderr:write(ctx.program, ": ", message, "\n")
  end

  function ctx.fail(message, status)
    if ctx.progress then ctx.progress:clear() end
    ctx.say(message)
    os.exit(status or cli.EXIT_FAILED)
  end

  function ctx.usage_error(message)
    ctx.fail(message .. " (see " .. ctx.program .. " --help)", cli.EXIT_USAGE)
  end

  -- The module, or the end of the run with the whole reason.
  function ctx.require(name, hint)
    local ok, module = pcall(require, name)
    if not ok then ctx.fail(M.load_failure(name, module, hint)) end
    return module
  end

  -- The number of the signal that ended the run (SIGINT, SIGTERM, SIGHUP),
  -- or false.
  function ctx.interrupted()
    for _, module in ipairs({ ctx.video or false, ctx.image or false }) do
      if module and module.interrupted then
        local signal = module.interrupted()
        if signal then return signal == true and 2 or signal end
      end
    end
    return false
  end

  -- Ends the run for a signal: says what was left unwritten, exits 128 + its number.
  function ctx.end_for_signal(signal, what)
    if ctx.progress then ctx.progress:clear() end
    ctx.say("interrupted" .. (what and "; " .. what or ""))
    os.exit(128 + signal)
  end

  -- Says `text` once in the run, however many files bring it up.
  function ctx.say_once(text)
    ctx.said = ctx.said or {}
    if ctx.said[text] then return end
    ctx.said[text] = true
    if ctx.progress then ctx.progress:clear() end
    ctx.say(text)
  end

  -- Sets the drawing's threads: --threads, else OMP_NUM_THREADS, else all
  -- cores less `beside`.
  function ctx.leave_cores(beside)
    local image = ctx.image
    if ctx.args.threads then
      image.threads(ctx.args.threads)
    elseif not os.getenv("OMP_NUM_THREADS") then
      ctx.cores = ctx.cores or image.threads()
      image.threads(M.threads_beside(ctx.cores, beside))
    end
    return image.threads()
  end

  return ctx
end

-- Where the compiled modules are looked for: an explicit folder first; after
-- package.cpath the prefix the tool was installed into, so a copy installed
-- outside Lua's default folders runs without LUA_CPATH; the build tree last,
-- so an installed copy is preferred.
function M.set_module_path(ctx, module_dir)
  local folder = ctx.script_folder
  package.cpath = package.cpath .. ";" .. folder .. "/../lib/lua/5.1/?.so;"
    .. folder .. "/../build/?.so;" .. folder .. "/../build/host/?.so"
  local function prepend(dir)
    package.cpath = dir .. "/?.so;" .. dir .. "/host/?.so;" .. package.cpath
  end
  local env_folder = os.getenv("KELVANE_MODULE_DIR")
  if env_folder and env_folder ~= "" then prepend(env_folder) end
  if module_dir then prepend(module_dir) end
end

return M
