-- Shared helpers for the host and tool tests: configuration from key=value
-- arguments, running commands, comparing images, and a pass/fail tally that
-- ends in the "N passed, N failed" line.

local H = {}

local passed, failed = 0, 0

-- Reads key=value arguments and makes the image module loadable.
function H.setup(arguments)
  local config = {}
  for _, a in ipairs(arguments) do
    local key, value = a:match("^([%w_]+)=(.*)$")
    if not key then error("argument not of the form key=value: " .. a) end
    config[key] = value
  end
  if config.host_dir then
    package.cpath = config.host_dir .. "/?.so;" .. package.cpath
  end
  H.config = config
  H.image = require "kelvane_image"
  return config
end

-- Quotes a string for /bin/sh.
function H.q(text)
  return "'" .. tostring(text):gsub("'", "'\\''") .. "'"
end

local function read_file(path)
  local f = io.open(path, "rb")
  if not f then return nil end
  local data = f:read("*a")
  f:close()
  return data
end
H.read_file = read_file

function H.write_file(path, data)
  local f = assert(io.open(path, "wb"))
  assert(f:write(data))
  assert(f:close())
end

-- Runs a shell command; returns exit status, standard output, standard error.
function H.run(command, stdin_path)
  local out_path, err_path = os.tmpname(), os.tmpname()
  local full = "(" .. command .. ") >" .. H.q(out_path) .. " 2>" .. H.q(err_path)
  if stdin_path then full = full .. " <" .. H.q(stdin_path) else full = full .. " </dev/null" end
  local pipe = io.popen(full .. "; echo $?")
  local status = tonumber(pipe:read("*a"))
  pipe:close()
  local out, err = read_file(out_path), read_file(err_path)
  os.remove(out_path)
  os.remove(err_path)
  return status, out, err
end

-- Runs a shell command that must succeed; returns its standard output.
function H.sh(command)
  local status, out, err = H.run(command)
  if status ~= 0 then error(("command failed (%s): %s\n%s"):format(tostring(status), command, err), 2) end
  return out
end

-- The tool as a command with `extra` arguments followed by `options`.
function H.tool_with(extra, options)
  local args = {}
  for _, a in ipairs(extra) do args[#args + 1] = a end
  for _, a in ipairs(options) do args[#args + 1] = a end
  return H.tool(args)
end

-- The tool as a command: interpreter, script, module folder, arguments.
function H.tool(args)
  local c = H.config
  local parts = { H.q(c.interpreter), H.q(c.tool), "--module-dir", H.q(c.module_dir) }
  for _, a in ipairs(args) do parts[#parts + 1] = H.q(a) end
  return table.concat(parts, " ")
end

-- A fresh, empty folder.
function H.fresh_dir(path)
  assert(os.execute("rm -rf " .. H.q(path) .. " && mkdir -p " .. H.q(path)) == 0)
  return path
end

-- Names in a folder, hidden ones included, sorted.
function H.list_dir(path)
  local pipe = io.popen("ls -A " .. H.q(path) .. " 2>/dev/null")
  local names = {}
  for line in pipe:lines() do names[#names + 1] = line end
  pipe:close()
  table.sort(names)
  return names
end

function H.exists(path)
  return H.image.exists(path)
end

-- The command line that runs the recipe `name` of config.examples: the
-- folders of `programs` first on PATH, the tool and its interpreter through
-- the environment, then `env` and `args`, all quoted.
function H.recipe_command(config, programs, name, env, args)
  local path = {}
  for _, program in ipairs(programs) do path[#path + 1] = program:match("^(.*)/[^/]*$") end
  local parts = { "PATH=" .. H.q(table.concat(path, ":") .. ":" .. os.getenv("PATH")),
    "KELVANE_SKETCH=" .. H.q(config.tool), "KELVANE_LUA=" .. H.q(config.interpreter) }
  for key, value in pairs(env) do parts[#parts + 1] = key .. "=" .. H.q(value) end
  parts[#parts + 1] = H.q(config.examples .. "/" .. name)
  for _, a in ipairs(args) do parts[#parts + 1] = H.q(a) end
  return table.concat(parts, " ")
end

-- `args`, then the further arguments, then the list `options`, as one list.
function H.joined(args, options, ...)
  local all = { unpack(args) }
  for _, a in ipairs({ ... }) do all[#all + 1] = a end
  for _, a in ipairs(options) do all[#all + 1] = a end
  return all
end

-- A video's frames as raw BGRA strings of `size` bytes each, decoded by ffmpeg.
function H.video_frames(ffmpeg, path, size)
  local data = H.sh(H.q(ffmpeg) .. " -v error -i " .. H.q(path) .. " -f rawvideo -pix_fmt bgra -")
  H.equal(#data % size, 0, "decoded bytes are whole frames")
  local frames = {}
  for i = 1, #data, size do frames[#frames + 1] = data:sub(i, i + size - 1) end
  return frames
end

-- The stored times of a video's first stream, one line a packet.
function H.video_times(ffprobe, path)
  return H.sh(H.q(ffprobe) .. " -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 "
    .. H.q(path))
end

-- Every audio packet: timestamp, duration, size and a hash of its bytes.
function H.audio_packets(ffmpeg, path)
  local out = H.sh(H.q(ffmpeg) .. " -v error -i " .. H.q(path) .. " -map 0:a -c copy -f framemd5 -")
  return (out:gsub("#[^\n]*\n", ""))
end

-- nil when the two images have the same size and bytes, otherwise a
-- description of the first difference.
function H.image_difference(a, b)
  local aw, ah = a:size()
  local bw, bh = b:size()
  if aw ~= bw or ah ~= bh then
    return ("sizes differ: %dx%d and %dx%d"):format(aw, ah, bw, bh)
  end
  if a:bytes() == b:bytes() then return nil end
  for y = 0, ah - 1 do
    for x = 0, aw - 1 do
      local p = { a:get(x, y) }
      local q = { b:get(x, y) }
      for c = 1, 4 do
        if p[c] ~= q[c] then
          return ("first difference at (%d, %d): BGRA %d,%d,%d,%d and %d,%d,%d,%d")
            :format(x, y, p[1], p[2], p[3], p[4], q[1], q[2], q[3], q[4])
        end
      end
    end
  end
  return "bytes differ"
end

-- Loads an image or fails the current case.
function H.load(path)
  local img, problem = H.image.load(path)
  if not img then error(problem, 2) end
  return img
end

-- Assertions raise an error that the case runner records.
function H.check(condition, message)
  if not condition then error(message or "check failed", 2) end
end

function H.equal(actual, expected, what)
  if actual ~= expected then
    error(("%s: got %s, expected %s"):format(what or "value", tostring(actual), tostring(expected)), 2)
  end
end

function H.case(name, body)
  local ok, problem = pcall(body)
  if ok then
    passed = passed + 1
    print("ok   " .. name)
  else
    failed = failed + 1
    print("FAIL " .. name .. ": " .. tostring(problem))
  end
end

function H.finish()
  print(("%d passed, %d failed"):format(passed, failed))
  os.exit(failed == 0 and 0 or 1)
end

return H
