-- Files and batches: which output each input goes to, and the checks that
-- keep a person's files as they are, made before any work starts.
--
-- The checks take `fs`, the file questions they ask: file_id(path) ->
-- "device:inode" or nil, is_writable(path) -> boolean, exists(path) ->
-- boolean (kelvane_image and kelvane_image.files answer them in the tool, a
-- table in the tests).

local M = {}

-- The last part of a path without its extension; `fallback` when that is empty.
function M.base_name(path, fallback)
  local name = (path:match("([^/]*)$") or ""):gsub("%.[^.]*$", "")
  if name == "" then return fallback end
  return name
end

-- The extension of a path, lower case, without its dot ("" when it has none).
function M.extension(path)
  return (path:match("%.([^./]*)$") or ""):lower()
end

-- Where a batch puts the drawing of `input`: the folder, the input's base
-- name, then `extension` (without its dot).
function M.output_name(folder, input, extension)
  return folder:gsub("/+$", "") .. "/" .. M.base_name(input, "drawing") .. "." .. extension
end

-- The batch's jobs, one per input, each { input =, output = }; nil, message
-- when two inputs would be drawn into the same file. `extension_of(input)`
-- gives each output's extension.
function M.batch_jobs(inputs, folder, extension_of)
  local jobs, taken = {}, {}
  for _, input in ipairs(inputs) do
    local output = M.output_name(folder, input, extension_of(input))
    if taken[output] then
      return nil, ("%s and %s would both be written to %s"):format(taken[output], input, output)
    end
    taken[output] = input
    jobs[#jobs + 1] = { input = input, output = output }
  end
  return jobs
end

-- nil when no output is the file of an input or of another output, by any
-- path (another spelling, a hard link, a symlink); otherwise the message.
-- `others` are more files the run reads, such as the map, `more_outputs`
-- more files it writes, such as a progress file. Only files that
-- exist can be lost, and those have an identity to compare.
function M.same_file_problem(jobs, others, fs, more_outputs)
  local read = {}
  local function note(path)
    local id = fs.file_id(path)
    if id and not read[id] then read[id] = path end
  end
  for _, job in ipairs(jobs) do note(job.input) end
  for _, path in ipairs(others or {}) do note(path) end
  local written = {}
  local outputs = {}
  for _, job in ipairs(jobs) do outputs[#outputs + 1] = job end
  for _, path in ipairs(more_outputs or {}) do outputs[#outputs + 1] = { output = path, by = "the run's writing" } end
  for _, job in ipairs(outputs) do
    local id = fs.file_id(job.output)
    if id then
      if read[id] then
        local what = read[id] == job.output and "is also an input" or ("is the same file as the input " .. read[id])
        return ("%s %s: %s would replace it; choose another output"):format(job.output, what, job.by or "a drawing")
      end
      if written[id] then
        return ("%s and %s are the same file: both drawings would be written to it"):format(written[id], job.output)
      end
      written[id] = job.output
    end
  end
  return nil
end

-- Splits the jobs by what the run does with an existing output: `keep`
-- (--no-clobber) leaves every existing output alone, `force` replaces even
-- a read-only one. Returns the jobs to run and the outputs skipped, or nil,
-- message for a read-only output that would be replaced without `force`.
function M.existing_outputs(jobs, fs, keep, force)
  local run, skipped = {}, {}
  for _, job in ipairs(jobs) do
    if fs.exists(job.output) then
      if keep then
        skipped[#skipped + 1] = job.output
      elseif not force and not fs.is_writable(job.output) then
        return nil, ("%s is read-only; --force replaces it, --no-clobber leaves it"):format(job.output)
      else
        run[#run + 1] = job
      end
    else
      run[#run + 1] = job
    end
  end
  return run, skipped
end

-- One line about the outputs --no-clobber left alone, naming a few.
function M.skipped_text(skipped)
  local shown = {}
  for i = 1, math.min(#skipped, 5) do shown[i] = skipped[i] end
  local text = table.concat(shown, ", ")
  if #skipped > #shown then text = text .. (" and %d more"):format(#skipped - #shown) end
  return ("%d existing output%s left as %s (--no-clobber): %s"):format(#skipped,
    #skipped == 1 and "" or "s", #skipped == 1 and "it is" or "they are", text)
end

return M
