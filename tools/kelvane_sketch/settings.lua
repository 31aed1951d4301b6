-- Settings and their converters: the fourteen drawing parameters of LineExt
-- after the image, the two of the prefilter, the presets, and the layering
-- of command line, preset file, preset and defaults. Pure: no module is
-- loaded here, so tests and the explorer use the same tables.

local M = {}

-- Names of the eight line directions, in the bit order of directionMask.
local DIRECTIONS = {
  { "vertical", "up and down" },
  { "horizontal", "left to right" },
  { "down-right", "diagonal falling to the right, 1:1" },
  { "down-left", "diagonal falling to the left, 1:1" },
  { "shallow-right", "two across, one down" },
  { "steep-right", "one across, two down" },
  { "steep-left", "one back, two down" },
  { "shallow-left", "two back, one down" },
}
local DIRECTION_GROUPS = {
  all = 255, none = 0, axes = 3, diagonals = 12, slopes = 240,
}

-- What each converter accepts, for the explorer's controls: kind, bounds, choices.
local CONVERTER_KINDS = setmetatable({}, { __mode = "k" })

-- A converter of a number within [low, high]: kind "integer" takes whole
-- numbers only, "number" any but NaN.
local function ranged(kind, low, high)
  local whole = kind == "integer"
  local convert = function(text)
    local value = tonumber(text)
    if value == nil or value ~= value or (whole and value ~= math.floor(value)) then
      return nil, ("'%s' is not %s"):format(text, whole and "a whole number" or "a number")
    end
    if value < low or value > high then
      return nil, (whole and "%s is outside %d to %d" or "%s is outside %g to %g"):format(text, low, high)
    end
    return value
  end
  CONVERTER_KINDS[convert] = { kind = kind, min = low, max = high }
  return convert
end

local function integer_in(low, high) return ranged("integer", low, high) end
local function number_in(low, high) return ranged("number", low, high) end

local function colour(text)
  local hex = text:match("^#?(%x%x%x%x%x%x)$")
  if not hex then
    return nil, ("'%s' is not a colour RRGGBB (six hex digits, like 1a2b3c)"):format(text)
  end
  return tonumber(hex, 16)
end
CONVERTER_KINDS[colour] = { kind = "colour" }

local function choice(values)
  local names = {}
  for name in pairs(values) do names[#names + 1] = name end
  table.sort(names)
  local convert = function(text)
    local value = values[text]
    if value == nil then
      return nil, ("'%s' is not one of %s"):format(text, table.concat(names, ", "))
    end
    return value
  end
  CONVERTER_KINDS[convert] = { kind = "choice", choices = names }
  return convert
end

-- Directions as a number (0 to 255, decimal or 0x hex) or as names and
-- groups joined by commas, such as "axes,down-right".
local function direction_mask(text)
  local number = tonumber(text)
  if number then
    if number ~= math.floor(number) or number < 0 or number > 255 then
      return nil, ("%s is outside 0 to 255"):format(text)
    end
    return number
  end
  local mask = 0
  for name in (text .. ","):gmatch("([^,]*),") do
    local bits = DIRECTION_GROUPS[name]
    if bits == nil then
      for bit, entry in ipairs(DIRECTIONS) do
        if entry[1] == name then bits = 2 ^ (bit - 1) end
      end
    end
    if bits == nil then
      return nil, ("'%s' is not a direction name, group or mask 0 to 255"):format(name)
    end
    -- Bitwise or of 8-bit masks without a bit library.
    local result, place = 0, 1
    for _ = 1, 8 do
      if mask % (2 * place) >= place or bits % (2 * place) >= place then
        result = result + place
      end
      place = place * 2
    end
    mask = result
  end
  return mask
end
CONVERTER_KINDS[direction_mask] = { kind = "directions", min = 0, max = 255 }

-- The fourteen drawing parameters, in LineExt's order. `key` is the field in
-- the parsed options, `default` the value used when neither the command line
-- nor a preset sets it.
local PARAMETERS = {
  { key = "line_length", option = "--line-length", argname = "<pixels>", default = 6,
    convert = integer_in(0, 1000), range = "0 to 1000",
    help = "How far each line is extended along its direction, in pixels. "
      .. "Longer gives sweeping strokes that overshoot corners; 0 keeps every line pixel where it is." },
  { key = "level_high", option = "--level-high", argname = "<level>", default = 64,
    convert = integer_in(0, 255), range = "0 to 255",
    help = "Stroke strength that is drawn fully dark. Lower makes lines bolder." },
  { key = "level_low", option = "--level-low", argname = "<level>", default = 8,
    convert = integer_in(0, 255), range = "0 to 255",
    help = "Stroke strength at or below which nothing is drawn. Higher removes faint strokes and texture." },
  { key = "direction_threshold", option = "--direction-threshold", argname = "<score>", default = 40,
    convert = integer_in(0, 1000), range = "0 to 1000",
    help = "How clearly a pixel must lie on a straight line to be drawn at all. "
      .. "Higher drops blotches and noise, lower keeps soft texture." },
  { key = "strength_gamma", option = "--strength-gamma", argname = "<percent>", default = 100,
    convert = number_in(1, 1000), range = "1 to 1000",
    help = "Curve on the darkness of detail before lines are found; 100 is none. "
      .. "Above 100 even slight darkening becomes a line, below 100 only strong contrast does." },
  { key = "line_cut", option = "--line-cut", argname = "<level>", default = 4,
    convert = integer_in(0, 255), range = "0 to 255",
    help = "Detail less than this much darker than its surroundings (out of 255) is ignored. "
      .. "Higher gives a cleaner, sparser drawing." },
  { key = "solid", option = "--mode", argname = "<mode>", default = false,
    convert = choice({ solid = true, blended = false }), range = "solid or blended",
    help = "solid: lines in the line colour on a transparent ground. "
      .. "blended: lines over a background mixed from the background colour and the picture." },
  { key = "image_mix", option = "--image-mix", argname = "<percent>", default = 0,
    convert = integer_in(0, 100), range = "0 to 100",
    help = "Blended mode: share of the picture's own colour in the background (0 plain colour, 100 the photo)." },
  { key = "transparency", option = "--transparency", argname = "<percent>", default = 0,
    convert = integer_in(0, 100), range = "0 to 100",
    help = "Blended mode: transparency of the background (0 opaque, 100 only the lines remain)." },
  { key = "line_color", option = "--line-color", argname = "<RRGGBB>", default = 0x303030,
    convert = colour, range = "hex RRGGBB",
    help = "Colour of the lines." },
  { key = "background_color", option = "--background-color", argname = "<RRGGBB>", default = 0xFFFFFF,
    convert = colour, range = "hex RRGGBB",
    help = "Blended mode: colour of the background, the paper." },
  { key = "merge", option = "--merge", argname = "<rule>", default = 1,
    convert = choice({ screen = 1, max = 0 }), range = "screen or max",
    help = "How strokes of different directions combine: screen adds them up (crossings get darker), "
      .. "max keeps the strongest." },
  { key = "output_gamma", option = "--output-gamma", argname = "<percent>", default = 100,
    convert = number_in(10, 1000), range = "10 to 1000",
    help = "Curve on the finished line coverage; 100 is none. Above 100 darkens the soft parts of strokes, "
      .. "below 100 thins them." },
  { key = "directions", option = "--directions", argname = "<list>", default = 255,
    convert = direction_mask, range = "names, groups or mask 0 to 255",
    help = "Line directions that are found and extended: a mask 0 to 255 or names separated by commas." },
}

-- The prefilter: the copy of the picture that the lines are measured against.
local PREFILTER = {
  { key = "blur", option = "--blur", argname = "<pixels>", default = 4,
    convert = integer_in(0, 100), range = "0 to 100",
    help = "Radius of the blur applied to the copy the picture is compared with. "
      .. "Lines appear where the picture is darker than this blurred copy: "
      .. "a small radius finds fine edges, a large one also shades dark areas." },
  { key = "spread", option = "--spread", argname = "<pixels>", default = 1,
    convert = integer_in(0, 20), range = "0 to 20",
    help = "Radius of a maximum filter applied before the blur. It brightens the copy around dark detail, "
      .. "so lines come out bolder and more continuous." },
}

local PRESETS = {
  { name = "pencil", help = "grey pencil strokes on white paper (the defaults)", settings = {} },
  { name = "ink", help = "black ink lines on a transparent ground, for layering",
    settings = { solid = true, line_color = 0x000000, level_high = 48, level_low = 12,
                 line_cut = 12, direction_threshold = 60, output_gamma = 150, line_length = 4 } },
  { name = "tint", help = "dark lines over a pale tint of the photograph",
    settings = { image_mix = 45, line_color = 0x241a12, level_high = 72 } },
}

-- Every setting, prefilter first, and each by its option name without the
-- dashes (the names of preset files and of the explorer's requests).
local SETTINGS = {}
local SETTING_NAMED = {}
for _, list in ipairs({ PREFILTER, PARAMETERS }) do
  for _, entry in ipairs(list) do
    SETTINGS[#SETTINGS + 1] = entry
    SETTING_NAMED[entry.option:sub(3)] = entry
  end
end

-- A setting's text converted as the command line converts it.
local function convert_setting(entry, text)
  local value, problem = entry.convert(text)
  if value == nil then return nil, entry.option .. ": " .. problem end
  return value
end

local function preset_named(text)
  for _, preset in ipairs(PRESETS) do
    if preset.name == text then return preset end
  end
  return nil, ("--preset: '%s' is not one of pencil, ink, tint"):format(text)
end

-- Every setting from the first layer (a table by key) that has it, otherwise
-- its default.
local function layered_settings(layers)
  local result = {}
  for _, entry in ipairs(SETTINGS) do
    local value
    for _, layer in ipairs(layers) do
      value = layer[entry.key]
      if value ~= nil then break end
    end
    if value == nil then value = entry.default end
    result[entry.key] = value
  end
  return result
end
-- A direction mask as a group name or the names of its directions.
local function direction_text(mask)
  for _, group in ipairs({ "all", "none", "axes", "diagonals", "slopes" }) do
    if DIRECTION_GROUPS[group] == mask then return group end
  end
  local names = {}
  for bit, entry in ipairs(DIRECTIONS) do
    if mask % 2 ^ bit >= 2 ^ (bit - 1) then names[#names + 1] = entry[1] end
  end
  return table.concat(names, ",")
end

-- A setting as it would be written on the command line.
local function format_value(entry, value)
  if entry.key == "line_color" or entry.key == "background_color" then
    return ("%06x"):format(value)
  elseif entry.key == "solid" then
    return value and "solid" or "blended"
  elseif entry.key == "merge" then
    return value == 1 and "screen" or "max"
  elseif entry.key == "directions" then
    return direction_text(value)
  end
  return tostring(value)
end

local function format_default(entry)
  return format_value(entry, entry.default)
end

M.DIRECTIONS = DIRECTIONS
M.DIRECTION_GROUPS = DIRECTION_GROUPS
M.CONVERTER_KINDS = CONVERTER_KINDS
M.PARAMETERS = PARAMETERS
M.PREFILTER = PREFILTER
M.PRESETS = PRESETS
M.SETTINGS = SETTINGS
M.SETTING_NAMED = SETTING_NAMED
M.integer_in = integer_in
M.number_in = number_in
M.colour = colour
M.choice = choice
M.direction_mask = direction_mask
M.convert_setting = convert_setting
M.preset_named = preset_named
M.layered_settings = layered_settings
M.direction_text = direction_text
M.format_value = format_value
M.format_default = format_default

return M
