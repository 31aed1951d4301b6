-- Progress and timings: the line redrawn on a terminal (at most four times a
-- second), the key=value blocks of --progress for front ends, and the time
-- spent in each step for --timings.

local M = {}

M.STEPS = { "read", "prefilter", "store", "draw", "write" }

-- A terminal line is redrawn at most this often, in seconds.
M.LINE_PERIOD = 0.25

-- Seconds spent in each step, on the clock `clock`.
function M.timings(clock)
  local t = { clock = clock, started = clock(), spent = {} }
  for _, step in ipairs(M.STEPS) do t.spent[step] = 0 end
  function t:now() return self.clock() end
  -- Adds the time since `since` to `step` and returns the time now.
  function t:lap(step, since)
    local now = self.clock()
    self.spent[step] = self.spent[step] + (now - since)
    return now
  end
  -- One line: how many `items` in how long, and each step's share.
  function t:text(items, what)
    local total = self.clock() - self.started
    local parts = {}
    for _, step in ipairs(M.STEPS) do
      parts[#parts + 1] = ("%s %.2f s (%d%%)"):format(step, self.spent[step],
        total > 0 and math.floor(self.spent[step] / total * 100 + 0.5) or 0)
    end
    local rate = total > 0 and items / total or 0
    return ("%d %s in %.2f s, %.1f per second; %s"):format(items, what, total, rate, table.concat(parts, ", "))
  end
  return t
end

-- A time of day for --progress's out_time: HH:MM:SS.micro, as ffmpeg writes it.
function M.out_time(seconds)
  local whole = math.floor(seconds)
  local micro = math.floor((seconds - whole) * 1e6 + 0.5)
  if micro >= 1e6 then whole, micro = whole + 1, micro - 1e6 end
  return ("%02d:%02d:%02d.%06d"):format(math.floor(whole / 3600), math.floor(whole / 60) % 60, whole % 60, micro)
end

-- Seconds as M:SS or H:MM:SS, for the time left.
function M.clock_text(seconds)
  seconds = math.floor(seconds + 0.5)
  if seconds >= 3600 then
    return ("%d:%02d:%02d"):format(seconds / 3600, seconds % 3600 / 60, seconds % 60)
  end
  return ("%d:%02d"):format(seconds / 60, seconds % 60)
end

-- `fields` (a list of { key, value }) as one block of --progress lines.
function M.block(fields, finished)
  local lines = {}
  for _, field in ipairs(fields) do lines[#lines + 1] = field[1] .. "=" .. tostring(field[2]) end
  lines[#lines + 1] = "progress=" .. (finished and "end" or "continue")
  return table.concat(lines, "\n") .. "\n"
end

-- The progress of a run. `terminal`: the terminal's stream to draw the line
-- on, or nil; `sink`: a file for --progress or nil; `clock`: seconds.
function M.new(terminal, sink, clock)
  local p = { terminal = terminal, sink = sink, clock = clock, shown = false, last_line = -math.huge,
              last_block = -math.huge }
  -- Redraws the line, unless it was drawn less than LINE_PERIOD ago.
  function p:line(text)
    if not self.terminal then return end
    local now = self.clock()
    if now - self.last_line < M.LINE_PERIOD then return end
    self.last_line = now
    self.terminal:write("\r\27[K", text)
    self.shown = true
  end
  function p:clear()
    if self.shown then self.terminal:write("\r\27[K") end
    self.shown = false
  end
  -- A --progress block; `finished` marks the last, which is always written,
  -- as is one `forced`.
  function p:report(fields, finished, forced)
    if not self.sink then return end
    local now = self.clock()
    if not (finished or forced) and now - self.last_block < M.LINE_PERIOD then return end
    self.last_block = now
    self.sink:write(M.block(fields, finished))
    self.sink:flush()
  end
  return p
end

return M
