// Entry point of the Kelvane Lua module.
extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#endif

#include "module/line_ext.h"
#include "module/one_call.h"
#include "module/records.h"

#if defined(_WIN32)
#define KV_MODULE_EXPORT __declspec(dllexport)
#else
#define KV_MODULE_EXPORT __attribute__((visibility("default")))
#endif

template <lua_CFunction function>
static int Guarded(lua_State* L) {
    return kv::OneCallAtATime(L, function);
}

static const luaL_Reg kFunctions[] = {
    {"SetPublicImage", Guarded<kv::SetPublicImage>},
    {"SetMapImage", Guarded<kv::SetMapImage>},
    {"LineExt", Guarded<kv::LineExt>},
    {nullptr, nullptr},
};

extern "C" KV_MODULE_EXPORT int luaopen_Kelvane(lua_State* L) {
#if defined(_WIN32)
    // Lua frees the DLL when its state closes, while the OpenMP runtime's
    // threads still run code in it: pin it for the life of the process.
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&luaopen_Kelvane), &self);
#endif
    luaL_register(L, "Kelvane", kFunctions);
    return 1;
}
