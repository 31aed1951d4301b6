-- Drawing one picture: the prefilter on a copy, the stored images, LineExt.
-- Each drawing stores the input as the reference image, optionally stores
-- the map, and asks LineExt to draw on a prefiltered copy of the input.
-- LineExt releases the stored images after every drawing, so every frame
-- stores them again.

local M = {}

-- nil when a map of `map`'s size fits pictures of width x height, otherwise
-- the message; `what` names them with their verb ("the frames are").
function M.map_problem(map_name, map, width, height, what)
  if not map then return nil end
  local mw, mh = map:size()
  if mw == width and mh == height then return nil end
  return ("%s: map is %dx%d but %s %dx%d; the map must have the same size"):format(map_name, mw, mh, what,
    width, height)
end

-- Empties both stored images after a failed drawing, so the next one starts
-- clean: a drawing of no pixels completes at once and releases them.
local function release_stored(Kelvane)
  Kelvane.SetPublicImage(nil, 0, 0)
  Kelvane.LineExt(nil, 0, 0)
end

-- Draws `reference` with the settings `s`; returns the drawing or nil,
-- message. `map` may be nil. With `canvas` (an image of the picture's size)
-- the drawing is made in it, so a stream of frames reuses two images instead
-- of making one per frame; without it the drawing is a new image.
function M.draw(ctx, s, reference, map, canvas)
  local Kelvane, timings = ctx.Kelvane, ctx.timings
  local width, height = reference:size()
  local owned = canvas == nil
  local problem
  -- The copy counts as part of the prefilter: it is the filter's input.
  local t = timings:now()
  if owned then
    canvas, problem = reference:copy()
    if not canvas then return nil, problem end
  else
    canvas:copy_from(reference)
  end
  local function give_up(message)
    if owned then canvas:free() end
    return nil, message
  end
  local filtered
  filtered, problem = canvas:maximum(s.spread)
  if filtered then filtered, problem = canvas:blur(s.blur) end
  if not filtered then return give_up(problem) end
  t = timings:lap("prefilter", t)
  local stored = Kelvane.SetPublicImage(reference:pointer(), width, height)
  if stored == nil then
    -- A picture left from an unfinished drawing blocks the store; clear it once.
    release_stored(Kelvane)
    stored = Kelvane.SetPublicImage(reference:pointer(), width, height)
  end
  if stored == nil then
    return give_up("the drawing module could not store the picture (out of memory?)")
  end
  if map and Kelvane.SetMapImage(map:pointer(), width, height) == nil then
    release_stored(Kelvane)
    return give_up("the drawing module could not store the map (out of memory?)")
  end
  t = timings:lap("store", t)
  local done = Kelvane.LineExt(canvas:pointer(), width, height,
    s.line_length, s.level_high, s.level_low, s.direction_threshold, s.strength_gamma,
    s.line_cut, s.solid, s.image_mix, s.transparency, s.line_color, s.background_color,
    s.merge, s.output_gamma, s.directions)
  if done == nil then
    release_stored(Kelvane)
    return give_up("the drawing module had not enough memory for this picture")
  end
  timings:lap("draw", t)
  return canvas
end

-- The limits every decode is held to: --max-pixels and --max-memory, which
-- defaults to half the memory the machine has available (`share` of it).
function M.limits(ctx, share)
  local image, args = ctx.image, ctx.args
  local memory = args.max_memory
  if not memory and image.available_memory then
    local available = image.available_memory()
    if available then memory = math.floor(available * (share or 0.5)) end
  end
  return { max_pixels = args.max_pixels, max_memory = memory }
end

-- The map, loaded once; nil without --map.
function M.load_map(ctx)
  if not ctx.args.map then return nil end
  local map, problem = ctx.image.load(ctx.args.map, M.limits(ctx))
  if not map then ctx.fail(problem) end
  return map
end

return M
