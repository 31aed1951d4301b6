-- luacheck: the kelvane-sketch launcher, its package and the tool's test
-- scripts. Lua 5.1 (LuaJIT runs the same code).
std = "lua51"
max_line_length = 120
files["tools/kelvane-sketch"] = { std = "lua51" }
