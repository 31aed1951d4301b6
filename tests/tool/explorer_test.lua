-- kelvane-sketch --explore end to end, over loopback with curl: the photo
-- and the map stay a pair (a photo the map does not fit is refused, and the
-- page's state and its Copy command keep naming the photo shown), a video's
-- frame as the photo, the printed addresses, and a busy port said once.
-- Also --version and --help, which need no server.

local here = arg[0]:match("^(.*)/[^/]*$") or "."
package.path = here .. "/../host/?.lua;" .. package.path
local H = require "harness"
local config = H.setup(arg)
local work = H.fresh_dir(config.work)
local q = H.q
local scene = config.fixtures .. "/scene.png"
local scene_map = config.fixtures .. "/scene-map.png"

H.case("--version prints the version the build reads, and --help lists every status", function()
  local status, out = H.run(H.tool({ "--version" }))
  H.equal(status, 0, "status")
  H.equal(out, "kelvane-sketch " .. tostring(config.version) .. "\n", "--version")
  local _, help = H.run(H.tool({ "--help" }))
  for _, needed in ipairs({ "\n  0 +done", "\n  1 +a file or a drawing failed", "\n  2 +the command line is wrong",
                            "\n  129 +hung up %(SIGHUP%)", "\n  130 +interrupted, Ctrl%-C %(SIGINT%)",
                            "\n  143 +terminated %(SIGTERM%)", "Video inputs:", "%-%-no%-clobber", "%-%-audio",
                            "%-%-at" }) do
    H.check(help:find(needed), "--help does not say " .. needed)
  end
end)

local has_curl = H.run("command -v curl") == 0
local has_server = pcall(require, "kelvane_server")
if not (has_curl and has_server) then
  print("     (no curl or no kelvane_server here: the explorer not tried)")
  H.finish()
end

-- Starts the explorer with `args` in the background; returns its folder,
-- the first address it printed, and all it printed.
local function start(name, args)
  local dir = H.fresh_dir(work .. "/" .. name)
  local command = H.tool(args)
  assert(os.execute(("sh -c %s >/dev/null 2>&1 &"):format(q(command .. " >" .. q(dir .. "/out") .. " 2>"
    .. q(dir .. "/err") .. " </dev/null & echo $! >" .. q(dir .. "/pid") .. "; wait $!; echo $? >"
    .. q(dir .. "/status")))) == 0)
  H.sh("for i in $(seq 200); do [ -s " .. q(dir .. "/out") .. " ] || [ -s " .. q(dir .. "/status")
    .. " ] && break; sleep 0.05; done")
  local printed = H.read_file(dir .. "/out") or ""
  return dir, printed:match("^(http://[^\n]+)\n"), printed
end

local function stop(dir)
  H.sh("kill -INT $(cat " .. q(dir .. "/pid") .. ") 2>/dev/null; for i in $(seq 200); do [ -s "
    .. q(dir .. "/status") .. " ] && break; sleep 0.05; done")
  return H.read_file(dir .. "/status")
end

-- A request like the page's; returns the status and the body.
local function request(url, method, path, body, content_type)
  local base, query = url:match("^(http://[^/]+)/?(.*)$")
  local target = base .. path .. (query ~= "" and ((path:find("?", 1, true) and "&" or "?") .. query:gsub("^%?", ""))
    or "")
  local answer = os.tmpname()
  local parts = { "env -u LD_PRELOAD curl -s --max-time 20 -o", q(answer), "-w '%{http_code}' -X", method,
    "-H", q("Origin: " .. base) }
  if body then
    parts[#parts + 1] = "-H " .. q("Content-Type: " .. (content_type or "application/x-www-form-urlencoded"))
    parts[#parts + 1] = "--data-binary " .. q(body)
  end
  parts[#parts + 1] = q(target)
  local code = H.sh(table.concat(parts, " "))
  local text = H.read_file(answer)
  os.remove(answer)
  return tonumber(code), text
end

local small = work .. "/small.png"
assert(H.image.new(5, 3, 0xff808080):save_png(small))

local dir, url, printed = start("pair", { "--explore", scene, "--map", scene_map })
H.case("the explorer prints an address a browser can open", function()
  H.check(url and url:match("^http://127%.0%.0%.1:%d+/"), "printed: " .. printed)
  local code = request(url, "GET", "/")
  H.equal(code, 200, "the page")
end)

H.case("a photo the map does not fit is refused, and the photo shown stays named", function()
  local code, body = request(url, "POST", "/photo?name=small.png", "@" .. small, "application/octet-stream")
  H.equal(code, 400, "status (" .. tostring(body) .. ")")
  H.check(body:match("map is 96x64 but [^\n]* is 5x3") and not body:find("\n."), "one clear line: " .. body)
  local _, info = request(url, "GET", "/info")
  H.check(info:match('"name":"' .. scene:gsub("%p", "%%%0") .. '"') and info:match('"map":true')
    and info:match('"width":96'), "the state names the photo shown: " .. info)
  local _, command = request(url, "POST", "/command", "line-length=6")
  H.check(command:match(" %-%-map " .. scene_map:gsub("%p", "%%%0") .. " " .. scene:gsub("%p", "%%%0")
    .. " scene%-sketch%.png\n$"), "the command names the photo and map shown: " .. command)
  -- Without the map, the same photo is taken, and the command follows it.
  code = request(url, "POST", "/map", "")
  H.equal(code, 200, "removing the map")
  code, body = request(url, "POST", "/photo", "@" .. small, "application/octet-stream")
  H.equal(code, 200, "the photo without the map (" .. tostring(body) .. ")")
  H.check(body:match('"width":5') and body:match('"map":false'), "the new state: " .. body)
  _, command = request(url, "POST", "/command", "line-length=6")
  H.check(not command:find("--map", 1, true) and command:match(" photo%.png photo%-sketch%.png\n$"),
    "the command names the new photo: " .. command)
end)
H.case("Ctrl-C ends the explorer with status 0", function()
  H.equal(stop(dir), "0\n", "status")
end)

H.case("an upload over the pixel limit is refused with the limit, and the photo shown stays", function()
  local big = work .. "/big.png"
  assert(H.image.new(97, 64, 0xff808080):save_png(big))
  local ldir, lurl = start("limits", { "--explore", scene, "--max-pixels", "6144" })
  H.check(lurl, "started: " .. tostring(H.read_file(ldir .. "/err")))
  local code, body = request(lurl, "POST", "/photo", "@" .. big, "application/octet-stream")
  H.equal(code, 400, "status")
  H.check(body:match("97x64 is 6208 pixels, more than the 6144 allowed"), "the limit and the cause: " .. body)
  local _, info = request(lurl, "GET", "/info")
  H.check(info:match('"width":96'), "the photo shown: " .. info)
  H.equal(stop(ldir), "0\n", "status")
end)

H.case("a busy port is said once, with the port", function()
  local first, first_url = start("busy1", { "--explore", scene })
  H.check(first_url, "the first explorer started")
  local port = first_url:match(":(%d+)/")
  local second = start("busy2", { "--explore", scene, "--port", port })
  H.sh("for i in $(seq 200); do [ -s " .. q(second .. "/status") .. " ] && break; sleep 0.05; done")
  H.equal(H.read_file(second .. "/status"), "1\n", "status of the second")
  local err = H.read_file(second .. "/err")
  H.check(err:match("^kelvane%-sketch: [^\n]*\n$"), "one line: " .. err)
  local _, count = err:gsub(port, port)
  H.equal(count, 1, "times the port is named in " .. err)
  stop(first)
end)

if config.ffmpeg then
  H.case("a video's frame as the photo: --at picks it, and the copied command names it", function()
    local clip = work .. "/clip.mkv"
    H.sh(q(config.ffmpeg) .. " -v error -y -f lavfi -i testsrc2=size=40x30:rate=10 -t 2 -c:v ffv1 -pix_fmt bgra "
      .. q(clip))
    -- The frame the command line draws from the same video at the same time.
    local still = work .. "/still.png"
    H.sh(H.tool({ clip, still, "--at", "1.2" }))
    local vdir, vurl, vprinted = start("video", { "--explore", clip, "--at", "1.2" })
    H.check(vurl, "printed: " .. vprinted .. tostring(H.read_file(vdir .. "/err")))
    local _, info = request(vurl, "GET", "/info")
    H.check(info:match('"width":40') and info:match('"height":30'), "the frame's size: " .. info)
    local code, bytes = request(vurl, "POST", "/download", "line-length=6")
    H.equal(code, 200, "download")
    H.write_file(work .. "/downloaded.png", bytes)
    H.check(H.image_difference(H.load(work .. "/downloaded.png"), H.load(still)) == nil,
      "the explorer's drawing is not the command line's still")
    local _, command = request(vurl, "POST", "/command", "line-length=6")
    H.check(command:match("%-%-at 1%.2 " .. clip:gsub("%p", "%%%0") .. " clip%-sketch%.png\n$"),
      "the command takes the same frame: " .. command)
    -- Another frame, asked for as the page's control asks: the drawing and the
    -- command follow it.
    H.sh(H.tool({ clip, still, "--at", "0.3" }))
    code = request(vurl, "POST", "/frame", "at=0.3")
    H.equal(code, 200, "another frame")
    code, bytes = request(vurl, "POST", "/download", "line-length=6")
    H.write_file(work .. "/downloaded.png", bytes)
    H.check(code == 200 and H.image_difference(H.load(work .. "/downloaded.png"), H.load(still)) == nil,
      "the explorer's drawing is not the still at 0.3")
    _, command = request(vurl, "POST", "/command", "line-length=6")
    H.check(command:match("%-%-at 0%.3 "), "the command takes the new frame: " .. command)
    local bad
    code, bad = request(vurl, "POST", "/frame", "at=soon")
    H.check(code == 400 and bad:match("'soon' is not a time"), "a bad time: " .. tostring(code) .. " " .. bad)
    H.equal(stop(vdir), "0\n", "status")
  end)
end

H.finish()
