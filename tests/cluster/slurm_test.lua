-- The Slurm recipes of docs/cluster.md on a one-host cluster (with_cluster.sh
-- brings it up): a video drawn as a job array and joined by a job that waits
-- for it is the one-machine drawing, frame for frame, with the input's sound;
-- a folder of photos as a job array reports each file's exit status, and a
-- broken file fails its own task only. Inputs and outputs live in separate
-- folders, and the inputs must come out untouched.

local here = arg[0]:match("^(.*)/[^/]*$") or "."
package.path = here .. "/../host/?.lua;" .. package.path
local H = require "harness"
local config = H.setup(arg)
local work = H.fresh_dir(config.work)
local ffmpeg, ffprobe = config.ffmpeg, config.ffprobe
local options = dofile(here .. "/../host/tool_cases.lua")[1].options
local sh = H.sh

assert(os.getenv("SLURM_CONF"), "run this through with_cluster.sh")

-- The scripts find ffmpeg and ffprobe on PATH, the tool through the
-- environment; the options after the files go to the tool.
local function script(name, env, args) return H.recipe_command(config, { ffmpeg, ffprobe }, name, env, args) end
local function with_options(args, ...) return H.joined(args, options, ...) end
local module_option = { "--module-dir", config.module_dir }

-- Every job the controller remembers, as tables of scontrol's fields.
local function jobs_named(name)
  local found = {}
  for line in sh("scontrol -o show job"):gmatch("[^\n]+") do
    local job = {}
    for key, value in line:gmatch("(%w+)=(%S*)") do
      if job[key] == nil then job[key] = value end
    end
    if job.JobName == name then found[#found + 1] = job end
  end
  return found
end

-- The tasks of the newest array of that name, by index.
local function newest_array(name)
  local newest
  for _, job in ipairs(jobs_named(name)) do
    local id = tonumber(job.ArrayJobId)
    if id and (not newest or id > newest) then newest = id end
  end
  local tasks = {}
  for _, job in ipairs(jobs_named(name)) do
    if tonumber(job.ArrayJobId) == newest then tasks[tonumber(job.ArrayTaskId)] = job end
  end
  return tasks, newest
end

local function newest_job(name)
  local newest
  for _, job in ipairs(jobs_named(name)) do
    if not newest or tonumber(job.JobId) > tonumber(newest.JobId) then newest = job end
  end
  return newest
end

local function count(t)
  local n = 0
  for _ in pairs(t) do n = n + 1 end
  return n
end

-- Every file of a folder with its bytes, to see that nothing was written over.
local function contents(dir)
  local all = {}
  for _, name in ipairs(H.list_dir(dir)) do
    all[#all + 1] = name .. "=" .. (H.read_file(dir .. "/" .. name) or "(folder)")
  end
  return table.concat(all, "\0")
end

local function frames_of(file, size) return H.video_frames(ffmpeg, file, size) end
local function video_times(file) return H.video_times(ffprobe, file) end
local function audio_packets(file) return H.audio_packets(ffmpeg, file) end

local W, H_ = 96, 64
local inputs = H.fresh_dir(work .. "/it's the \"inputs\"")
-- sbatch reads % in --output as a pattern.
local outputs = H.fresh_dir(work .. "/out 'drawn' 100%j %a")

local VIDEO_CASES = {
  { name = "10 frames/s, 3 s, in 4 parts", rate = 10, seconds = 3, parts = 4 },
  -- Matroska's whole milliseconds put these frames off the n/rate grid.
  { name = "30 frames/s stored in whole milliseconds, in 5 parts", rate = 30, seconds = 1, parts = 5 },
}

local clips = {}
for _, case in ipairs(VIDEO_CASES) do
  local clip = inputs .. ("/clip %d 'fps'.mkv"):format(case.rate)
  sh(H.q(ffmpeg) .. (" -v error -y -f lavfi -i testsrc2=size=%dx%d:rate=%d -f lavfi "
    .. "-i sine=frequency=440:sample_rate=8000 -t %g -c:v ffv1 -pix_fmt bgra -c:a flac ")
    :format(W, H_, case.rate, case.seconds) .. H.q(clip))
  clips[case] = clip
end

for _, case in ipairs(VIDEO_CASES) do
  H.case("video: " .. case.name, function()
    local clip = clips[case]
    local one = H.fresh_dir(work .. "/one machine") .. "/one.mkv"
    sh(H.tool(with_options({ clip, one, "--lossless" })))
    local inputs_before, outputs_before = contents(inputs), H.list_dir(outputs)
    local joined = outputs .. ("/joined %d 'fps'.mkv"):format(case.rate)

    local status, _, err = H.run(script("slurm-video-in-parts.sh", { KELVANE_SBATCH = "--cpus-per-task=2" },
      with_options({ clip, joined, tostring(case.parts) }, unpack(module_option))))
    H.equal(status, 0, "status (" .. err .. ")")

    local expected, got = frames_of(one, W * H_ * 4), frames_of(joined, W * H_ * 4)
    H.equal(#expected, case.rate * case.seconds, "frames of the one-machine drawing")
    H.equal(#got, #expected, "frames joined")
    for i = 1, #got do
      H.check(got[i] == expected[i], ("frame %d differs from the one-machine drawing"):format(i))
    end
    H.equal(video_times(joined), video_times(one), "frame timestamps")
    local sound = audio_packets(clip)
    H.check(sound:match("^0,") ~= nil, "the clip has sound: " .. sound)
    H.equal(audio_packets(joined), sound, "audio packets")

    -- One task per part, each with the CPUs asked for, and the join started
    -- only once every part had ended.
    local tasks = newest_array("kelvane-part")
    H.equal(count(tasks), case.parts, "tasks in the array")
    local join = newest_job("kelvane-join")
    H.equal(join.JobState, "COMPLETED", "the join's state")
    for index = 0, case.parts - 1 do
      local task = tasks[index]
      H.check(task ~= nil, "no task " .. index)
      H.equal(task.JobState, "COMPLETED", "state of task " .. index)
      H.equal(task.NumCPUs, "2", "CPUs of task " .. index)
      H.check(join.StartTime >= task.EndTime,
        ("the join started at %s, before task %d ended at %s"):format(join.StartTime, index, task.EndTime))
    end

    H.equal(contents(inputs), inputs_before, "the inputs after the run")
    outputs_before[#outputs_before + 1] = joined:match("[^/]*$")
    table.sort(outputs_before)
    H.equal(table.concat(H.list_dir(outputs), "|"), table.concat(outputs_before, "|"), "files in the output folder")
  end)
end

H.case("video: failed parts leave no output, and the join never runs", function()
  local case = VIDEO_CASES[1]
  local outputs_before = H.list_dir(outputs)
  local broken = outputs .. "/broken.mkv"
  -- Every part needs the map, so every task fails.
  local status, _, err = H.run(script("slurm-video-in-parts.sh", {},
    with_options({ clips[case], broken, tostring(case.parts) }, "--map", inputs .. "/no such map.png",
      unpack(module_option))))
  H.equal(status, 1, "status (" .. err .. ")")
  for index = 0, case.parts - 1 do
    H.check(err:match(("part %04d %%(%%d+ frames from [%%d.]+ s%%) failed: status 1"):format(index)) ~= nil,
      ("part %d is not named as failed: %s"):format(index, err))
  end
  H.check(err:match("no such map%.png") ~= nil, "the tool's message: " .. err)
  local join = newest_job("kelvane-join")
  H.equal(join.JobState, "CANCELLED", "the join's state")
  H.equal(join.Reason, "DependencyNeverSatisfied", "why the join was cancelled")
  local tasks = newest_array("kelvane-part")
  H.equal(count(tasks), case.parts, "tasks in the array")
  for index, task in pairs(tasks) do
    H.equal(task.JobState .. " " .. task.ExitCode, "FAILED 1:0", "task " .. index)
  end
  H.equal(table.concat(H.list_dir(outputs), "|"), table.concat(outputs_before, "|"), "files in the output folder")
end)

-- Slurm writes no job output under a name with a backslash: both scripts
-- refuse such a folder before they submit anything.
local REFUSED_CASES = {
  { script = "slurm-photos.sh",
    args = function(dir) return { dir .. "/drawn", clips[VIDEO_CASES[1]], "--" } end },
  { script = "slurm-video-in-parts.sh",
    args = function(dir) return { clips[VIDEO_CASES[1]], dir .. "/v.mkv", "2" } end },
}
for _, case in ipairs(REFUSED_CASES) do
  H.case(case.script .. ": a folder with a backslash in its name is refused", function()
    local dir = H.fresh_dir(outputs .. "/back\\slash")
    local jobs_before = #jobs_named("kelvane-photos") + #jobs_named("kelvane-part") + #jobs_named("kelvane-join")
    local status, _, err = H.run(script(case.script, {}, case.args(dir)))
    H.equal(status, 1, "status (" .. err .. ")")
    H.check(err:match("backslash") ~= nil, "the message: " .. err)
    local jobs_after = #jobs_named("kelvane-photos") + #jobs_named("kelvane-part") + #jobs_named("kelvane-join")
    H.equal(jobs_after, jobs_before, "jobs known to Slurm")
    H.equal(#H.list_dir(dir), 0, "files in the folder")
    os.execute("rm -rf " .. H.q(dir))
  end)
end

-- Stopped while its tasks run, a script cancels its jobs and leaves nothing
-- behind. The tool is a stand-in that only waits, a shell with a child as
-- the real tool has its decoders; both carry this run's own path in their
-- names, so that they can be told from any others.
local slow_tool = work .. "/slow tool"
H.write_file(slow_tool, "#!/bin/bash\n(exec -a \"$0 child\" sleep 120) &\nwait $!\n")
assert(os.execute("chmod +x " .. H.q(slow_tool)) == 0)
local STOPPED_CASES = {
  { script = "slurm-video-in-parts.sh", job = "kelvane-part",
    args = function(dir) return { clips[VIDEO_CASES[1]], dir .. "/v.mkv", "3" } end },
  { script = "slurm-photos.sh", job = "kelvane-photos",
    args = function(dir) return { dir, clips[VIDEO_CASES[1]], clips[VIDEO_CASES[2]], "--" } end },
}
for _, case in ipairs(STOPPED_CASES) do
  H.case(case.script .. ": stopped, it cancels its jobs", function()
    local dir = H.fresh_dir(outputs .. "/stopped")
    local command = script(case.script, { KELVANE_SKETCH = slow_tool, KELVANE_LUA = "" }, case.args(dir))
    -- Bounded: the tasks are given 20 s to start, the script 20 s to end.
    local status, out, err = H.run(command .. " & pid=$!\n"
      .. "for i in $(seq 100); do squeue -h -t R | grep -q . && break; sleep 0.2; done\n"
      .. "squeue -h -t R | grep -q . || echo 'no task started' >&2\n"
      .. "kill -TERM $pid\n"
      .. "for i in $(seq 100); do kill -0 $pid 2>/dev/null || break; sleep 0.2; done\n"
      .. "kill -0 $pid 2>/dev/null && { echo 'the script is still running' >&2; kill -KILL $pid; }\n"
      .. "wait $pid; echo \"status=$?\"")
    H.equal(status, 0, "the driver (" .. err .. ")")
    H.check(not err:match("no task started"), err)
    H.equal(out, "status=143\n", "the script's status (" .. err .. ")")
    local left = "not checked"
    for _ = 1, 50 do
      local processes = sh("ps -eo args")
      if H.run("squeue -h | grep -q .") == 0 then
        left = "jobs still queued"
      elseif processes:find(slow_tool, 1, true) then
        left = "the tool still runs"
      elseif processes:match("sbatch[^\n]*" .. (dir .. "/.kelvane-"):gsub("%p", "%%%0")) then
        left = "an sbatch still waits"
      else
        left = nil
        break
      end
      H.sh("sleep 0.2")
    end
    H.equal(left, nil, "after the script stopped")
    local tasks = newest_array(case.job)
    H.check(count(tasks) > 0, "no tasks of " .. case.job)
    for index, task in pairs(tasks) do
      H.equal(task.JobState, "CANCELLED", "state of task " .. index)
    end
    H.equal(#H.list_dir(dir), 0, "files in the folder")
    os.execute("rm -rf " .. H.q(dir))
  end)
end

-- The cut-off PNG fails; the others must still be drawn. With two pictures
-- per task, the first task holds both a good and the broken picture.
local PHOTO_CASES = {
  { name = "a task per picture, into a folder that exists", per = 1, folder = "drawn one by one" },
  { name = "two pictures per task, into a folder it makes", per = 2, folder = "new/drawn in twos" },
}

local photos = H.fresh_dir(inputs .. "/photos")
local files = { photos .. "/grey 'one'.jpg", photos .. "/cut.png", photos .. "/blocks.jpg", photos .. "/scene.png" }
H.write_file(files[1], H.read_file(config.fixtures .. "/grey.jpg"))
H.write_file(files[2], H.read_file(config.fixtures .. "/scene.png"):sub(1, 300))
H.write_file(files[3], H.read_file(config.fixtures .. "/blocks.jpg"))
H.write_file(files[4], H.read_file(config.fixtures .. "/scene.png"))

-- What the tool says about each file on its own.
local direct, report, statuses = H.fresh_dir(work .. "/direct"), {}, {}
for i, file in ipairs(files) do
  statuses[i] = H.run(H.tool(with_options({ file, direct .. "/" .. file:match("([^/]*)%.[^.]*$") .. ".png" })))
  report[i] = statuses[i] .. "\t" .. file .. "\n"
end

for _, case in ipairs(PHOTO_CASES) do
  H.case("photos: " .. case.name, function()
    H.equal(table.concat(statuses, " "), "0 1 0 0", "the tool's own statuses")
    local drawn = outputs .. "/" .. case.folder
    if case.per == 1 then H.fresh_dir(drawn) else os.execute("rm -rf " .. H.q(drawn)) end
    local inputs_before = contents(inputs)

    local args = { drawn, unpack(files) }
    args[#args + 1] = "--"
    local status, out, err = H.run(script("slurm-photos.sh", { KELVANE_PER_TASK = tostring(case.per) },
      with_options(args, unpack(module_option))))
    H.equal(status, 1, "status with one failure (" .. err .. ")")
    H.equal(out, table.concat(report), "per-file report")
    H.check(err:match("cut%.png") ~= nil, "the tool's message: " .. err)

    H.equal(table.concat(H.list_dir(drawn), "|"), table.concat(H.list_dir(direct), "|"), "drawings")
    for _, name in ipairs(H.list_dir(direct)) do
      local difference = H.image_difference(H.load(drawn .. "/" .. name), H.load(direct .. "/" .. name))
      H.check(difference == nil, name .. ": " .. tostring(difference))
    end
    H.equal(contents(inputs), inputs_before, "the inputs after the run")

    -- Slurm's own record: the task that held the broken file failed with the
    -- tool's status, the others completed.
    local tasks = newest_array("kelvane-photos")
    local expected_tasks = math.ceil(#files / case.per)
    H.equal(count(tasks), expected_tasks, "tasks in the array")
    for index = 0, expected_tasks - 1 do
      local exit = 0
      for i = index * case.per + 1, math.min((index + 1) * case.per, #files) do
        if exit == 0 then exit = statuses[i] end
      end
      local task = tasks[index]
      H.check(task ~= nil, "no task " .. index)
      H.equal(task.JobState .. " " .. task.ExitCode, (exit == 0 and "COMPLETED" or "FAILED") .. " " .. exit .. ":0",
        "task " .. index)
    end
  end)
end

H.finish()
