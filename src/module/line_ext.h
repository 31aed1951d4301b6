// The Lua function LineExt: reads its arguments, refuses what cannot describe
// pixel memory, hands the stored images to the drawing and releases them.
#pragma once

extern "C" {
#include <lua.h>
}

namespace kv {

int LineExt(lua_State* L);

}  // namespace kv
