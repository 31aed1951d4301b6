// The LineExt driver: reads the arguments, owns the working planes and runs
// every stage of one drawing in order.
#pragma once

extern "C" {
#include <lua.h>
}

namespace kv {

int LineExt(lua_State* L);

}  // namespace kv
