-- A server for the tests: starts kelvane_server with the options given as
-- NAME=VALUE arguments (address, port and the options of server.start),
-- prints "port TOKEN" and each URL of info.urls on their own lines, then
-- "ready", and serves until GET /stop or for at most `lifetime` seconds.
--   GET /hello   200 "hi"
--   GET /big     200, 100000 bytes of a repeating pattern
--   GET /seen    the number of requests the script saw before this one
--   POST /echo   200, the body back, with X-Query (the query the script saw),
--                X-File-Name and the request's content type
--   anything else 404
local server = require "kelvane_server"

local settings = { address = "127.0.0.1", port = "0", lifetime = "120" }
for _, a in ipairs(arg) do
  local name, value = a:match("^([%w_]+)=(.*)$")
  assert(name, "NAME=VALUE expected: " .. a)
  settings[name] = value
end
local options = {}
for name, value in pairs(settings) do
  if name ~= "address" and name ~= "port" and name ~= "lifetime" then
    options[name] = tonumber(value) or value
  end
end

local srv, port, info = server.start(settings.address, tonumber(settings.port), options)
if not srv then
  io.stdout:write("failed ", tostring(port), "\n")
  os.exit(1)
end
-- A server without the third result still starts, so that the tests can
-- tell what such a one does.
info = info or { token = "-", urls = {} }
io.stdout:write("port ", port, " ", info.token, "\n")
for _, url in ipairs(info.urls) do io.stdout:write("url ", url, "\n") end
io.stdout:write("ready\n")
io.stdout:flush()

local big = ("0123456789abcdef"):rep(6250)
local seen = 0
local deadline = os.time() + tonumber(settings.lifetime)
while os.time() < deadline do
  local request = srv:next(0.1)
  if request then
    local route = request.method .. " " .. request.path
    if route == "GET /stop" then
      srv:respond(request.id, 200, "text/plain", "stopping")
      break
    elseif route == "GET /seen" then
      srv:respond(request.id, 200, "text/plain", tostring(seen))
    elseif route == "GET /hello" then
      srv:respond(request.id, 200, "text/plain", "hi")
    elseif route == "GET /big" then
      srv:respond(request.id, 200, "application/octet-stream", big)
    elseif route == "POST /echo" then
      srv:respond(request.id, 200, request.content_type, request.body,
        { ["X-Query"] = request.query, ["X-File-Name"] = tostring(request.file_name) })
    else
      srv:respond(request.id, 404, "text/plain", "not here")
    end
    seen = seen + 1
  end
end
srv:stop()
