-- The explorer (--explore): a page in the browser that draws the photo as
-- its settings change. kelvane_server answers the HTTP requests' safety
-- checks; this loop answers the rest, one at a time, since the drawing
-- module's stored images belong to the whole process.

local settings = require "kelvane_sketch.settings"
local presets = require "kelvane_sketch.presets"
local quoting = require "kelvane_sketch.quoting"
local cli = require "kelvane_sketch.cli"
local files = require "kelvane_sketch.files"
local drawing = require "kelvane_sketch.drawing"
local videos = require "kelvane_sketch.videos"
local batch = require "kelvane_sketch.batch"

local M = {}

-- Uploads may take this share of the available memory: the explorer keeps
-- running while strangers' pictures come and go.
M.UPLOAD_MEMORY_SHARE = 0.25

-- The page's files: a fixed list, so no request can name a file on disk.
local PAGE_FILES = {
  ["/"] = { "index.html", "text/html; charset=utf-8" },
  ["/explorer.js"] = { "explorer.js", "text/javascript; charset=utf-8" },
  ["/explorer.css"] = { "explorer.css", "text/css; charset=utf-8" },
}

local function page_folder(ctx)
  local here = ctx.script_folder
  for _, folder in ipairs({ here .. "/../explorer", here .. "/../share/kelvane/explorer" }) do
    if ctx.image.exists(folder .. "/index.html") then return folder end
  end
  return nil
end

-- The settings of a form body (option names without dashes, values as on the
-- command line, and perhaps preset=NAME): the body's values, then its
-- preset's, then `start` when it names no preset. Returns settings, preset
-- | nil, the message the command line would give.
function M.form_settings(body, start)
  local values, preset = {}, nil
  for pair in (body or ""):gmatch("[^&]+") do
    local name, text = pair:match("^([^=]*)=?(.*)$")
    name, text = quoting.url_decode(name), quoting.url_decode(text)
    if name == "preset" then
      if text ~= "" then
        local problem
        preset, problem = settings.preset_named(text)
        if not preset then return nil, problem end
      end
    else
      local entry = settings.SETTING_NAMED[name]
      if not entry then return nil, ("unknown option '--%s'"):format(name) end
      local value, problem = settings.convert_setting(entry, text)
      if value == nil then return nil, problem end
      values[entry.key] = value
    end
  end
  return settings.layered_settings({ values, preset and preset.settings or start }), preset
end

-- /parameters: the tables behind --help, and the starting values.
function M.parameters_json(start, start_preset)
  local function described(list)
    local out = {}
    for _, entry in ipairs(list) do
      local info = settings.CONVERTER_KINDS[entry.convert]
      out[#out + 1] = { key = entry.key, option = entry.option, default = settings.format_default(entry),
        value = settings.format_value(entry, start[entry.key]), range = entry.range, help = entry.help,
        kind = info.kind, min = info.min, max = info.max, choices = info.choices }
    end
    return out
  end
  local list = {}
  for _, preset in ipairs(settings.PRESETS) do
    local options = {}
    for _, entry in ipairs(settings.SETTINGS) do
      local value = preset.settings[entry.key]
      if value ~= nil then options[entry.option] = settings.format_value(entry, value) end
    end
    list[#list + 1] = { name = preset.name, help = preset.help, settings = options }
  end
  local directions = {}
  for bit, entry in ipairs(settings.DIRECTIONS) do
    directions[#directions + 1] = { name = entry[1], bit = 2 ^ (bit - 1), help = entry[2] }
  end
  return quoting.json({ parameters = described(settings.PARAMETERS), prefilter = described(settings.PREFILTER),
    presets = list, directions = directions, preset = start_preset and start_preset.name or false })
end

local function is_interrupt(problem)
  return tostring(problem):match("interrupted!$") ~= nil
end

-- The addresses to print: the server's own list (carrying its token) when
-- it gives one, otherwise the one address listened on.
function M.urls(address, port, info)
  if type(info) == "table" and type(info.urls) == "table" and #info.urls > 0 then return info.urls end
  local host = address:gsub("^%[(.*)%]$", "%1")
  if host:find(":", 1, true) then host = "[" .. host .. "]" end
  return { ("http://%s:%d/"):format(host, port) }
end

-- A photo or video frame from a file, under `limits`.
local function load_photo(ctx, path, limits)
  if batch.is_video_input(path) then return videos.frame(ctx, path, ctx.args.at) end
  return ctx.image.load(path, limits)
end

function M.run(ctx, photo_path)
  local args, image = ctx.args, ctx.image
  if #args.paths > 0 or args.raw then
    ctx.usage_error("--explore opens one photo in the browser; remove the other file names and --raw")
  end
  local folder = page_folder(ctx)
  if not folder then
    ctx.fail("cannot find the explorer's page (explorer/index.html beside the tool's folder, "
      .. "or share/kelvane/explorer in its prefix)")
  end
  local photo, problem = load_photo(ctx, photo_path, drawing.limits(ctx))
  if not photo then ctx.fail(problem) end
  local map = drawing.load_map(ctx)
  problem = drawing.map_problem(args.map, map, photo:width(), photo:height(), photo_path .. " is")
  if problem then ctx.fail(problem) end
  local server = ctx.require("kelvane_server")
  local address = args.listen or "127.0.0.1"
  local srv, port, info = server.start(address, args.port or 0, {})
  if not srv then
    local why = tostring(port)
    -- The server's message may name the address already; say it once.
    if why:find(address, 1, true) then ctx.fail(why) end
    ctx.fail(("cannot listen on %s port %d: %s"):format(address, args.port or 0, why))
  end
  if args.listen then
    ctx.say(("listening on %s: anyone who can reach it and has one of the addresses printed can use "
      .. "the explorer and see the photo"):format(address))
  end
  for _, url in ipairs(M.urls(address, port, info)) do io.stdout:write(url, "\n") end
  io.stdout:flush()

  local upload_limits = drawing.limits(ctx, M.UPLOAD_MEMORY_SHARE)
  local start, start_preset = ctx.settings, args.preset
  local state = { photo = photo, photo_name = photo_path, map = map, map_name = map and args.map,
                  video = batch.is_video_input(photo_path) and photo_path or nil, at = args.at }
  local canvas

  local function info_json(note)
    local w, h = state.photo:size()
    return quoting.json({ width = w, height = h, name = state.photo_name, map = state.map ~= nil,
      map_name = state.map_name or false, note = note or false, video = state.video ~= nil,
      at = state.video and state.at or false })
  end

  -- Draws `values` on the current photo; the canvas is kept for the next one.
  local function draw_with(values)
    if canvas and (canvas:width() ~= state.photo:width() or canvas:height() ~= state.photo:height()) then
      canvas:free()
      canvas = nil
    end
    if not canvas then
      local made, why = image.new(state.photo:size())
      if not made then return nil, why end
      canvas = made
    end
    return drawing.draw(ctx, values, state.photo, state.map, canvas)
  end

  -- The drawing a request's form asks for, or nil, the status and why.
  local function draw_form(request)
    local values, why = M.form_settings(request.body, start)
    if not values then return nil, 400, why end
    local drawn
    drawn, why = draw_with(values)
    if not drawn then return nil, 500, why end
    return drawn
  end

  local function decode_upload(request, fallback)
    local name = request.file_name and quoting.url_decode(request.file_name):match("([^/\\]*)$") or ""
    if name == "" then name = fallback end
    local body = request.body or ""
    if batch.is_video_input(name) then
      -- FFmpeg reads files: the upload goes into a private temporary one.
      local scratch = os.tmpname()
      local path = scratch .. "." .. files.extension(name)
      local file = io.open(path, "wb")
      local picture, why
      if file and file:write(body) and file:close() then
        picture, why = videos.frame(ctx, path, args.at)
        if not picture then why = tostring(why):gsub(path:gsub("%p", "%%%0"), name) end
      else
        why = name .. ": cannot be stored for reading"
      end
      os.remove(path)
      os.remove(scratch)
      return picture, why, name
    end
    local picture, why = image.decode(body, name, upload_limits)
    return picture, why, name
  end

  local TEXT = "text/plain; charset=utf-8"
  local JSON = "application/json"
  local handlers = {
    ["GET /parameters"] = function()
      return 200, JSON, M.parameters_json(start, start_preset)
    end,
    ["GET /info"] = function() return 200, JSON, info_json() end,
    ["GET /photo"] = function()
      if not state.png then
        local png, why = state.photo:encode_png()
        if not png then return 500, TEXT, why end
        state.png = png
      end
      return 200, "image/png", state.png
    end,
    ["POST /draw"] = function(request)
      local drawn, status, why = draw_form(request)
      if not drawn then return status, TEXT, why end
      local bytes
      bytes, why = drawn:rgba_bytes()
      if not bytes then return 500, TEXT, why end
      local w, h = drawn:size()
      return 200, "application/octet-stream", bytes, { ["X-Width"] = tostring(w), ["X-Height"] = tostring(h) }
    end,
    ["POST /download"] = function(request)
      local drawn, status, why = draw_form(request)
      if not drawn then return status, TEXT, why end
      local png
      png, why = drawn:encode_png()
      if not png then return 500, TEXT, why end
      local file = (files.base_name(state.photo_name, "photo") .. "-sketch.png"):gsub('[%c"\\]', "_")
      return 200, "image/png", png, { ["Content-Disposition"] = ('attachment; filename="%s"'):format(file) }
    end,
    ["POST /command"] = function(request)
      local values, preset = M.form_settings(request.body, start)
      if not values then return 400, TEXT, preset end
      local extra
      if state.video and state.at then extra = { "--at", state.at } end
      return 200, TEXT, cli.command_line(values, preset, state.photo_name, state.map_name, extra) .. "\n"
    end,
    ["POST /preset"] = function(request)
      local values, why = M.form_settings(request.body, start)
      if not values then return 400, TEXT, why end
      return 200, TEXT, presets.text(values, ctx.program)
    end,
    ["POST /photo"] = function(request)
      local picture, why, name = decode_upload(request, "photo.png")
      if not picture then return 400, TEXT, why end
      -- A photo the map does not fit is refused, and the page keeps the one
      -- it shows: drawing it would need the map dropped behind the user's back.
      why = drawing.map_problem(state.map_name, state.map, picture:width(), picture:height(), name .. " is")
      if why then
        picture:free()
        return 400, TEXT, why .. "; remove the map first, or upload a map of the new photo's size"
      end
      state.photo:free()
      state.photo, state.photo_name, state.png = picture, name, nil
      -- An uploaded video is read once, from a scratch file: its frame stays.
      state.video, state.at = nil, nil
      return 200, JSON, info_json()
    end,
    -- Another frame of the video the explorer was started with: body at=TIME.
    ["POST /frame"] = function(request)
      if not state.video then return 400, TEXT, "the photo shown is not from a video given on the command line" end
      local text = quoting.url_decode((request.body or ""):match("^at=([^&]*)$") or "")
      local at, why = cli.time_option("at")(text)
      if not at then return 400, TEXT, why end
      local picture
      picture, why = videos.frame(ctx, state.video, at)
      if not picture then return 400, TEXT, why end
      why = drawing.map_problem(state.map_name, state.map, picture:width(), picture:height(),
        state.video .. " is")
      if why then
        picture:free()
        return 400, TEXT, why
      end
      state.photo:free()
      state.photo, state.png, state.at = picture, nil, at
      return 200, JSON, info_json()
    end,
    ["POST /map"] = function(request)
      if (request.body or "") == "" then
        if state.map then state.map:free() end
        state.map, state.map_name = nil, nil
        return 200, JSON, info_json()
      end
      local picture, why, name = decode_upload(request, "map.png")
      if not picture then return 400, TEXT, why end
      why = drawing.map_problem(name, picture, state.photo:width(), state.photo:height(), state.photo_name .. " is")
      if why then
        picture:free()
        return 400, TEXT, why
      end
      if state.map then state.map:free() end
      state.map, state.map_name = picture, name
      return 200, JSON, info_json()
    end,
  }

  local function answer(request)
    local route = request.method .. " " .. request.path
    local handler = handlers[route]
    local page = request.method == "GET" and PAGE_FILES[request.path]
    if page then
      local file = io.open(folder .. "/" .. page[1], "rb")
      if not file then return 500, TEXT, page[1] .. " is missing from " .. folder end
      local text = file:read("*a")
      file:close()
      return 200, page[2], text, { ["Cache-Control"] = "no-cache" }
    end
    if handler then return handler(request) end
    local other = (request.method == "GET" and "POST " or "GET ") .. request.path
    if handlers[other] or PAGE_FILES[request.path] then
      return 405, TEXT, ("%s is not allowed for %s"):format(request.method, request.path)
    end
    return 404, TEXT, "not found: " .. request.path
  end

  -- Requests taken from the server while looking for newer drawings, in order.
  local backlog = {}
  local function newer_draw_waiting()
    while srv:pending() > 0 do
      local request = srv:next(0)
      if not request then break end
      backlog[#backlog + 1] = request
    end
    for _, request in ipairs(backlog) do
      if request.method == "POST" and request.path == "/draw" then return true end
    end
    return false
  end

  local served, stopped = pcall(function()
    while true do
      local request = table.remove(backlog, 1) or srv:next(0.2)
      if request then
        if request.method == "POST" and request.path == "/draw" and newer_draw_waiting() then
          srv:respond(request.id, 409, TEXT, "superseded")
        else
          local results = { pcall(answer, request) }
          if not results[1] then
            if is_interrupt(results[2]) then error(results[2], 0) end
            local message = tostring(results[2]):match("^[^\n]*")
            ctx.say(request.method .. " " .. request.path .. ": " .. message)
            results = { true, 500, TEXT, message }
          end
          srv:respond(request.id, results[2], results[3], results[4], results[5])
        end
        collectgarbage("step")
      end
      local signal = ctx.interrupted()
      if signal then error({ signal = signal }, 0) end
    end
  end)
  srv:stop()
  if not served then
    -- Ctrl-C is how the explorer is meant to end; other signals end it early.
    if type(stopped) == "table" and stopped.signal then
      return stopped.signal == 2 and 0 or 128 + stopped.signal
    end
    if not is_interrupt(stopped) then ctx.fail(tostring(stopped)) end
  end
  return 0
end

return M
