-- JSON for the explorer's answers, words for a POSIX shell, and the
-- decoding of form bodies.

local M = {}

local ESCAPED = { ['"'] = '\\"', ["\\"] = "\\\\", ["\n"] = "\\n", ["\r"] = "\\r", ["\t"] = "\\t" }

-- A value as JSON: a table with a first element is an array, any other an
-- object with its keys sorted; numbers that JSON cannot hold are null.
function M.json(value)
  local kind = type(value)
  if kind == "string" then
    return '"' .. value:gsub('[%c"\\]', function(c)
      return ESCAPED[c] or ("\\u%04x"):format(c:byte())
    end) .. '"'
  elseif kind == "number" then
    if value ~= value or value == math.huge or value == -math.huge then return "null" end
    -- Whole numbers in full; others with the digits that read back the same.
    if value == math.floor(value) and math.abs(value) < 2 ^ 63 then return ("%.0f"):format(value) end
    return ("%.17g"):format(value)
  elseif kind == "boolean" then
    return tostring(value)
  elseif kind == "table" then
    local parts = {}
    if #value > 0 then
      for _, item in ipairs(value) do parts[#parts + 1] = M.json(item) end
      return "[" .. table.concat(parts, ",") .. "]"
    end
    local keys = {}
    for key in pairs(value) do keys[#keys + 1] = key end
    table.sort(keys)
    for _, key in ipairs(keys) do parts[#parts + 1] = M.json(key) .. ":" .. M.json(value[key]) end
    return "{" .. table.concat(parts, ",") .. "}"
  end
  return "null"
end

-- A word for a POSIX shell: as it is when it is safe, otherwise in single quotes.
function M.shell_word(text)
  if text ~= "" and not text:find("[^%w@%%+=:,./_-]") then return text end
  return "'" .. text:gsub("'", "'\\''") .. "'"
end

-- A path on the command line: one starting with a dash would read as an option.
function M.path_word(path)
  if path:sub(1, 1) == "-" then path = "./" .. path end
  return M.shell_word(path)
end

function M.url_decode(text)
  text = text:gsub("+", " ")
  return (text:gsub("%%(%x%x)", function(hex) return string.char(tonumber(hex, 16)) end))
end

return M
