-- The explorer's HTTP server module: requests reach the script and its
-- answers reach the client; a wrong Host, a missing token, a foreign or
-- missing Origin and an oversized body are refused before the script sees
-- them, and the server goes on; script mistakes are Lua errors; stop()
-- closes the port.

local here = arg[0]:match("^(.*)/[^/]*$") or "."
package.path = here .. "/../host/?.lua;" .. package.path
local H = require "harness"
local config = H.setup(arg)
-- curl hangs under the sanitizers' preload, which the tests' environment
-- carries for the interpreters: it runs without it.
local CURL = "env -u LD_PRELOAD curl"
local work = H.fresh_dir(config.work)
local server = require "kelvane_server"

local MAX = 1000
local TOKEN = "module-test-token-0123456789"
local srv, port, info = server.start("127.0.0.1", 0, { max_body = MAX, token = TOKEN })
assert(srv, port)
local base = "http://127.0.0.1:" .. port
local origin = "Origin: " .. base
local with_token = "-H 'X-Kelvane-Token: " .. TOKEN .. "' "

-- What the script saw, and the errors of its second answers.
local seen, twice_error

local function serve(request)
  seen[#seen + 1] = request
  if request.method == "GET" and request.path == "/hello" then
    srv:respond(request.id, 200, "text/plain", "hi")
  elseif request.method == "POST" and request.path == "/echo" then
    srv:respond(request.id, 200, request.content_type, request.body, {
      ["X-Request"] = request.query .. " " .. tostring(request.file_name) })
  elseif request.path == "/twice" then
    srv:respond(request.id, 200, "text/plain", "once")
    local ok, problem = pcall(srv.respond, srv, request.id, 200, "text/plain", "twice")
    twice_error = ok and "no error" or problem
  else
    srv:respond(request.id, 404, "text/plain", "not here")
  end
end

-- Runs curl in the background while the script serves; returns curl's exit
-- status, the HTTP status, the body and the response headers.
local count = 0
local function fetch(args)
  count = count + 1
  local prefix = work .. "/" .. count
  local done = prefix .. ".done"
  os.execute(("(" .. CURL .. " -sS --noproxy '*' --max-time 20 -o %s -D %s -w '%%{http_code}' " .. with_token
    .. "%s >%s 2>%s;"
    .. " echo $? >%s.tmp; mv %s.tmp %s) </dev/null >/dev/null 2>&1 &")
    :format(H.q(prefix .. ".body"), H.q(prefix .. ".headers"), args, H.q(prefix .. ".code"),
      H.q(prefix .. ".err"), H.q(done), H.q(done), H.q(done)))
  seen = {}
  -- A bound so that a lost request fails the case instead of hanging.
  for _ = 1, 800 do
    if H.exists(done) then break end
    local request = srv:next(0.05)
    if request then serve(request) end
  end
  local status = tonumber(H.read_file(done) or "")
  H.check(status, "curl did not finish")
  return status, tonumber(H.read_file(prefix .. ".code")), H.read_file(prefix .. ".body") or "",
    H.read_file(prefix .. ".headers") or ""
end

local binary = {}
for i = 0, 255 do binary[#binary + 1] = string.char(i) end
binary = table.concat(binary)
H.write_file(work .. "/binary", binary)
H.write_file(work .. "/limit", ("x"):rep(MAX))
H.write_file(work .. "/big", ("x"):rep(MAX + 1))
local too_big = "request body of " .. MAX + 1 .. " bytes over the limit of " .. MAX .. " bytes\n"
local too_big_chunked = "request body of more than " .. MAX .. " bytes over the limit of " .. MAX .. " bytes\n"
local wrong_host = "wrong Host header (this server answers to 127.0.0.1:" .. port .. ")\n"
local cross = "cross-origin request refused\n"

-- served: requests the script must see (0 for the ones refused before it).
local cases = {
  { "a GET", "%s/hello", 200, "hi", 1 },
  { "a wrong Host", "-H 'Host: evil.example:" .. port .. "' %s/hello", 421, wrong_host, 0 },
  { "the name localhost", "-H 'Host: localhost:" .. port .. "' %s/hello", 200, "hi", 1 },
  { "a foreign Origin", "-H 'Origin: http://evil.example' -d a=b %s/echo", 403, cross, 0 },
  { "the right Origin for another Host",
    "-H 'Host: localhost:" .. port .. "' -H " .. H.q(origin) .. " -d a=b %s/echo", 403, cross, 0 },
  { "a POST without Origin", "-d a=b %s/echo", 403, cross, 0 },
  { "a body over the limit", "-H " .. H.q(origin) .. " --data-binary @" .. H.q(work .. "/big")
    .. " %s/echo", 413, too_big, 0 },
  { "a body over the limit, announced", "-H 'Expect: 100-continue' -H " .. H.q(origin)
    .. " --data-binary @" .. H.q(work .. "/big") .. " %s/echo", 413, too_big, 0 },
  { "a chunked body over the limit", "-H 'Transfer-Encoding: chunked' -H " .. H.q(origin)
    .. " --data-binary @" .. H.q(work .. "/big") .. " %s/echo", 413, too_big_chunked, 0 },
  { "a POST echoed", "-H " .. H.q(origin) .. " -H 'Content-Type: application/x-thing'"
    .. " -H 'X-File-Name: photo one.png' --data-binary @" .. H.q(work .. "/binary")
    .. " '%s/echo?line-length=20&x=%%20'", 200, binary, 1,
    { "X%-Request: line%-length=20&x=%%20 photo one%.png\r\n", "Content%-Type: application/x%-thing\r\n" } },
  { "a POST at the limit", "-H " .. H.q(origin) .. " --data-binary @" .. H.q(work .. "/limit")
    .. " %s/echo", 200, ("x"):rep(MAX), 1 },
  { "an unknown method", "-X DELETE %s/hello", 405, "method DELETE not allowed (only GET and POST)\n", 0 },
}

for _, c in ipairs(cases) do
  local name, args, code, body, served, headers = c[1], c[2], c[3], c[4], c[5], c[6]
  H.case(name, function()
    local status, got_code, got_body, got_headers = fetch(args:format(base))
    H.equal(status, 0, "curl's exit status")
    H.equal(got_code, code, "HTTP status")
    H.equal(got_body, body, "body")
    H.equal(#seen, served, "requests the script saw")
    for _, pattern in ipairs(headers or {}) do
      H.check(got_headers:find(pattern), "no header " .. pattern .. " in\n" .. got_headers)
    end
  end)
end

H.case("start() gives the token and the address to open", function()
  H.equal(info.token, TOKEN, "info.token")
  H.equal(#info.urls, 1, "number of URLs")
  H.equal(info.urls[1], base .. "/?token=" .. TOKEN, "the URL")
  -- Without a token of its own, each server makes a fresh random one.
  local tokens = {}
  for i = 1, 2 do
    local other, other_port, other_info = server.start("127.0.0.1", 0)
    H.check(other, tostring(other_port))
    H.check(other_info.token:match("^%x+$") and #other_info.token == 32,
      "a random token of 32 hex digits: " .. tostring(other_info.token))
    H.equal(other_info.urls[1], ("http://127.0.0.1:%d/?token=%s"):format(other_port, other_info.token), "its URL")
    tokens[i] = other_info.token
    other:stop()
  end
  H.check(tokens[1] ~= tokens[2], "two servers got the same token " .. tokens[1])
  for _, bad in ipairs({ "short", ("x"):rep(257), "has space in it 0123", 12345678901234567 }) do
    local ok, problem = pcall(server.start, "127.0.0.1", 0, { token = bad })
    H.check(not ok and tostring(problem):find("token must be"), "token " .. tostring(bad) .. ": " .. tostring(problem))
  end
end)

H.case("answering twice, or an unknown id, is a Lua error", function()
  twice_error = nil
  local status, code, body = fetch(base .. "/twice")
  H.equal(status, 0, "curl's exit status")
  H.equal(code, 200, "HTTP status")
  H.equal(body, "once", "body")
  H.check(tostring(twice_error):find("answered already"), "second answer: " .. tostring(twice_error))
  local ok, problem = pcall(srv.respond, srv, 12345, 200, "text/plain", "")
  H.check(not ok and problem:find("no request with id 12345"), "unknown id: " .. tostring(problem))
  H.equal(srv:pending(), 0, "requests waiting")
end)

H.case("after stop() the port is closed", function()
  srv:stop()
  srv:stop()
  local ok = pcall(srv.next, srv, 0)
  H.check(not ok, "next() on a stopped server is an error")
  local status = H.run(CURL .. " -sS --noproxy '*' --max-time 20 " .. with_token .. base .. "/hello")
  H.equal(status, 7, "curl's exit status (7: could not connect)")
end)

H.finish()
