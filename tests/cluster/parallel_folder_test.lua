-- draw-photos.sh makes its output folder, nested and with awkward names, and
-- the drawings in it are the tool's own.

local here = arg[0]:match("^(.*)/[^/]*$") or "."
package.path = here .. "/../host/?.lua;" .. package.path
local H = require "harness"
local config = H.setup(arg)
local work = H.fresh_dir(config.work)

H.case("photos: the output folder is made, nested", function()
  local inputs = H.fresh_dir(work .. "/inputs")
  local files = { inputs .. "/grey 'one'.jpg", inputs .. "/blocks.jpg" }
  H.write_file(files[1], H.read_file(config.fixtures .. "/grey.jpg"))
  H.write_file(files[2], H.read_file(config.fixtures .. "/blocks.jpg"))
  local direct = H.fresh_dir(work .. "/direct")
  for _, file in ipairs(files) do
    H.sh(H.tool({ file, direct .. "/" .. file:match("([^/]*)%.[^.]*$") .. ".png" }))
  end

  local drawn = work .. "/not made/it's \"drawn\""
  H.check(not H.exists(work .. "/not made"), "the folder is there before the run")
  local command = ("PATH=%s KELVANE_SKETCH=%s KELVANE_LUA=%s %s %s %s %s -- --module-dir %s"):format(
    H.q(config.parallel:match("^(.*)/[^/]*$") .. ":" .. os.getenv("PATH")), H.q(config.tool),
    H.q(config.interpreter), H.q(config.examples .. "/draw-photos.sh"), H.q(drawn), H.q(files[1]),
    H.q(files[2]), H.q(config.module_dir))
  local status, out, err = H.run(command)
  H.equal(status, 0, "status (" .. err .. ")")
  H.equal(out, "0\t" .. files[1] .. "\n0\t" .. files[2] .. "\n", "per-file report")
  H.equal(table.concat(H.list_dir(drawn), "|"), table.concat(H.list_dir(direct), "|"), "drawings")
  for _, name in ipairs(H.list_dir(direct)) do
    local difference = H.image_difference(H.load(drawn .. "/" .. name), H.load(direct .. "/" .. name))
    H.check(difference == nil, name .. ": " .. tostring(difference))
  end
end)

H.finish()
