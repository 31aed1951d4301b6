/*
 * Builds the nil, message results that C functions return to Lua, and the metatables that PushNew
 * later looks up by type name.
 */
#include "common/lua_helpers.h"

namespace kv::host {

int PushFailure(lua_State* L, const char* message) {
    lua_pushnil(L);
    lua_pushstring(L, message);
    return 2;
}

int PushPathFailure(lua_State* L, const char* path, const char* message) {
    lua_pushnil(L);
    lua_pushfstring(L, "%s: %s", path, message);
    return 2;
}

void RegisterType(lua_State* L, const char* name, const luaL_Reg* methods, lua_CFunction collect,
                  lua_CFunction tostring) {
    luaL_newmetatable(L, name);
    lua_newtable(L);
    // With a null library name, luaL_register fills the table on top of the stack.
    luaL_register(L, nullptr, methods);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, collect);
    lua_setfield(L, -2, "__gc");
    if (tostring != nullptr) {
        lua_pushcfunction(L, tostring);
        lua_setfield(L, -2, "__tostring");
    }
    // The registry keeps the metatable; popping it leaves the caller's stack as it was.
    lua_pop(L, 1);
}

}  // namespace kv::host
