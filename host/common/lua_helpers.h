// Lua helpers of the host modules: how a failure reaches a script, and how a
// userdata type is registered and made, the same way in every module.
#pragma once

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <new>
#include <string>

namespace kv::host {

// nil and `message`: for failures that a file or the machine can cause
// (missing, corrupt, out of memory, cannot write), which a script handles.
// Mistakes in the script itself stay Lua errors.
int PushFailure(lua_State* L, const char* message);
inline int PushFailure(lua_State* L, const std::string& message) { return PushFailure(L, message.c_str()); }

// nil and "path: message".
int PushPathFailure(lua_State* L, const char* path, const char* message);
inline int PushPathFailure(lua_State* L, const char* path, const std::string& message) {
    return PushPathFailure(L, path, message.c_str());
}

// Registers the metatable of the userdata type `name`: `methods` as its
// __index table, `collect` as __gc and, when given, `tostring` as __tostring.
void RegisterType(lua_State* L, const char* name, const luaL_Reg* methods, lua_CFunction collect,
                  lua_CFunction tostring = nullptr);

// Pushes a new userdata of the type `name` (registered with RegisterType)
// holding a value-initialised `T`; the type's collector ends its life.
template <typename T>
T* PushNew(lua_State* L, const char* name) {
    T* object = static_cast<T*>(lua_newuserdata(L, sizeof(T)));
    new (object) T();
    luaL_getmetatable(L, name);
    lua_setmetatable(L, -2);
    return object;
}

}  // namespace kv::host
