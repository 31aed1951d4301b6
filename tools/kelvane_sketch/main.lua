-- The run of kelvane-sketch: the command line, the settings, the modules,
-- then one of its modes. The launcher (tools/kelvane-sketch) finds this
-- package and hands it the arguments.

local cli = require "kelvane_sketch.cli"
local settings = require "kelvane_sketch.settings"
local presets = require "kelvane_sketch.presets"
local progress = require "kelvane_sketch.progress"
local runtime = require "kelvane_sketch.runtime"

local M = {}

-- Runs the tool with the arguments `argv`; returns the exit status (a
-- failure may also end the process at once, through ctx.fail).
function M.run(argv, script_folder)
  local ctx = runtime.new(script_folder)
  local argparse = ctx.require("argparse", "Debian package lua-argparse, or the argparse rock")
  local args, problem = cli.parse(argparse, argv)
  if not args then ctx.usage_error(problem) end
  ctx.args = args

  -- Settings: command line, then preset file, then preset, then default.
  local from_file = {}
  if args.preset_file then
    local values, why, is_usage = presets.read(args.preset_file)
    if not values then
      if is_usage then ctx.usage_error(why) end
      ctx.fail(why)
    end
    from_file = values
  end
  ctx.settings = settings.layered_settings({ cli.given_settings(args), from_file,
    args.preset and args.preset.settings or {} })
  if (args.port or args.listen) and not args.explore then
    ctx.usage_error("--port and --listen are for --explore")
  end

  runtime.set_module_path(ctx, args.module_dir)
  ctx.image = ctx.require("kelvane_image")
  ctx.require("kelvane_image.files", "the tool and its kelvane_image.so come from different builds; "
    .. "install them together")
  ctx.Kelvane = ctx.require("Kelvane")
  ctx.cores = ctx.image.threads()
  if args.threads then ctx.image.threads(args.threads) end
  ctx.timings = progress.timings(ctx.image.clock)

  -- --progress is written only once the run's checks have passed, and never
  -- over a file the run reads.
  if args.progress and args.progress ~= "-" then
    local reads = {}
    for _, path in ipairs(args.paths) do reads[#reads + 1] = path end
    for _, path in ipairs({ args.map or false, args.preset_file or false, args.explore or false }) do
      if path then reads[#reads + 1] = path end
    end
    local clash = require("kelvane_sketch.files").same_file_problem({}, reads, ctx.image, { args.progress })
    if clash then ctx.fail("--progress: " .. clash, cli.EXIT_USAGE) end
  end
  -- Progress lines and --progress blocks on one standard error would mix.
  local terminal = not args.quiet and args.progress ~= "-" and ctx.image.stderr_is_terminal()
  ctx.progress = progress.new(terminal and io.stderr or nil, nil, ctx.image.clock)
  local sink
  function ctx.open_progress()
    if args.progress == "-" then
      sink = io.stderr
    elseif args.progress then
      local why
      sink, why = io.open(args.progress, "w")
      if not sink then ctx.fail("--progress: " .. tostring(why)) end
    end
    ctx.progress.sink = sink
  end

  local status
  if args.explore then
    status = require("kelvane_sketch.explorer").run(ctx, args.explore)
  elseif args.raw then
    require("kelvane_sketch.raw").run(ctx, args.raw)
    status = 0
  else
    status = require("kelvane_sketch.batch").run(ctx)
  end
  if sink and sink ~= io.stderr then sink:close() end
  return status
end

return M
