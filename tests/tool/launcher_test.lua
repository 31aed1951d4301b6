-- The launcher: found through a symlink from anywhere, and when a module or
-- its own package is missing, it says so with the whole reason.

local here = arg[0]:match("^(.*)/[^/]*$") or "."
package.path = here .. "/../host/?.lua;" .. package.path
local H = require "harness"
local config = H.setup(arg)
local work = H.fresh_dir(config.work)
local q = H.q
local scene = config.fixtures .. "/scene.png"
local tools = config.tool:match("^(.*)/[^/]*$")

H.case("a symlink to the tool, in a folder of its own, finds the package beside the real script", function()
  local links = H.fresh_dir(work .. "/links")
  H.sh("ln -s " .. q(config.tool) .. " " .. q(links .. "/sketch") .. " && ln -s " .. q(links .. "/sketch") .. " "
    .. q(links .. "/twice"))
  for _, name in ipairs({ "sketch", "twice" }) do
    local status, _, err = H.run("cd " .. q(links) .. " && env -u LUA_PATH " .. q(config.interpreter) .. " "
      .. q(links .. "/" .. name) .. " --module-dir " .. q(config.module_dir) .. " " .. q(scene) .. " out.png")
    H.equal(status, 0, name .. ": status (" .. err .. ")")
    H.check(H.exists(links .. "/out.png"), name .. ": no drawing")
    os.remove(links .. "/out.png")
  end
end)

H.case("a module that does not load: the whole reason, every place looked in", function()
  -- A copy of the tool with no build tree beside it.
  local tree = H.fresh_dir(work .. "/tree")
  H.sh("mkdir " .. q(tree .. "/tools") .. " && cp -R " .. q(config.tool) .. " " .. q(tools .. "/kelvane_sketch") .. " "
    .. q(tree .. "/tools/"))
  local status, out, err = H.run("env -u KELVANE_MODULE_DIR LUA_CPATH=" .. q(work .. "/none/?.so") .. " "
    .. q(config.interpreter) .. " " .. q(tree .. "/tools/kelvane-sketch") .. " " .. q(scene) .. " "
    .. q(work .. "/x.png"))
  H.equal(status, 1, "status")
  H.equal(out, "", "standard output")
  H.check(err:match("^kelvane%-sketch: cannot load the module kelvane_image %(build it, or point %-%-module%-dir"),
    "what to do: " .. err)
  H.check(err:find("no file '" .. work .. "/none/kelvane_image.so'", 1, true), "the place looked in: " .. err)
  H.check(err:find("no file '" .. tree .. "/tools/../build/host/kelvane_image.so'", 1, true),
    "the build tree looked in: " .. err)
  H.check(not H.exists(work .. "/x.png"), "no output")
end)

H.case("a launcher without its package says what is missing", function()
  local alone = H.fresh_dir(work .. "/alone")
  H.write_file(alone .. "/kelvane-sketch", H.read_file(config.tool))
  local status, _, err = H.run("env -u LUA_PATH " .. q(config.interpreter) .. " " .. q(alone .. "/kelvane-sketch")
    .. " --version")
  H.equal(status, 1, "status")
  H.check(err:match("^kelvane%-sketch: cannot load its Lua package kelvane_sketch") and
    err:find("module 'kelvane_sketch.main' not found", 1, true), "message: " .. err)
end)

H.finish()
