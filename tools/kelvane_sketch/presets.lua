-- Preset files: lines of NAME = VALUE, the long option names without the
-- dashes, each value converted as the command line converts --NAME; blank
-- lines and lines starting with # are left out.

local settings = require "kelvane_sketch.settings"

local M = {}

-- The settings of a preset file's text, by key; nil, message (naming the
-- file and the line) for any other line, an unknown name, a name set twice
-- or a value the option would refuse.
function M.parse(text, path)
  local values, set_on = {}, {}
  local number = 0
  for line in (text .. "\n"):gmatch("([^\n]*)\n") do
    number = number + 1
    line = line:gsub("\r$", "")
    if not line:match("^%s*$") and not line:match("^%s*#") then
      local where = ("%s:%d: "):format(path, number)
      local name, value_text = line:match("^%s*([%w%-_]+)%s*=%s*(.-)%s*$")
      if not name then return nil, where .. "expected NAME = VALUE, such as line-length = 6" end
      local entry = settings.SETTING_NAMED[name]
      if not entry then
        return nil, where .. ("unknown setting '%s': use the long option names without the dashes"):format(name)
      end
      if set_on[entry.key] then
        return nil, where .. ("%s is set already on line %d"):format(name, set_on[entry.key])
      end
      local value, problem = settings.convert_setting(entry, value_text)
      if value == nil then return nil, where .. problem end
      values[entry.key], set_on[entry.key] = value, number
    end
  end
  return values
end

-- A preset file's settings by key; nil, message, is_usage: a file that cannot
-- be read is a file problem, a wrong line a usage problem.
function M.read(path)
  local file, problem = io.open(path, "rb")
  if not file then return nil, problem, false end
  local text = file:read("*a")
  file:close()
  if text == nil then return nil, path .. ": cannot be read", false end
  local values
  values, problem = M.parse(text, path)
  return values, problem, true
end

-- A preset file holding every setting that differs from the defaults.
function M.text(values, program)
  local lines = { "# " .. program .. " preset" }
  for _, entry in ipairs(settings.SETTINGS) do
    if values[entry.key] ~= entry.default then
      lines[#lines + 1] = entry.option:sub(3) .. " = " .. settings.format_value(entry, values[entry.key])
    end
  end
  return table.concat(lines, "\n") .. "\n"
end

return M
