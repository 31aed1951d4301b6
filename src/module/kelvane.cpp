// Entry point of the Kelvane Lua module.
extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "extract/line_ext.h"
#include "module/records.h"

static const luaL_Reg kFunctions[] = {
    {"SetPublicImage", kv::SetPublicImage},
    {"SetMapImage", kv::SetMapImage},
    {"LineExt", kv::LineExt},
    {nullptr, nullptr},
};

extern "C" __attribute__((visibility("default"))) int luaopen_Kelvane(lua_State* L) {
    luaL_register(L, "Kelvane", kFunctions);
    return 1;
}
