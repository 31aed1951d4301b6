// The three Lua functions share the stored records and the process's OpenMP
// threads, and are made to be called one at a time. A call that arrives while
// another is running, from another thread or Lua state, is refused instead of
// racing on the records: it hands back nothing and changes nothing. It never
// waits, so a host that keeps to one call at a time sees no difference.
#pragma once

extern "C" {
#include <lua.h>
}

namespace kv {

// True when the caller now holds the module; false when a call is running.
bool EnterCall();
void LeaveCall();

// `function` run while holding the module, or refused (no results).
int OneCallAtATime(lua_State* L, lua_CFunction function);

}  // namespace kv
