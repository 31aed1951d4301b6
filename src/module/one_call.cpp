#include "module/one_call.h"

#include <atomic>

#include "module/lua_args.h"

namespace kv {

namespace {
std::atomic<bool> callRunning{false};
}

bool EnterCall() { return !callRunning.exchange(true, std::memory_order_acquire); }

void LeaveCall() { callRunning.store(false, std::memory_order_release); }

// None of the three functions raises a Lua error, so the flag is always
// cleared on the way out.
int OneCallAtATime(lua_State* L, lua_CFunction function) {
    if (!EnterCall()) return Refuse();
    const int results = function(L);
    LeaveCall();
    return results;
}

}  // namespace kv
