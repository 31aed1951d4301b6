/*
 * Reads Lua stack values by position as pixel pointers, fixed-width integers, doubles and flags,
 * and judges whether a pointer can back an image. An argument that is not convertible to a number
 * reads as 0, because lua_tonumber returns 0 for it. Callers get the byte count from ImageBytes
 * first and hand it to Covers before they touch pixels.
 */
#include "module/lua_args.h"

#include "base/arith.h"

namespace kv {

PixelArg ReadPointer(lua_State* L, int index) {
    switch (lua_type(L, index)) {
        case LUA_TLIGHTUSERDATA:
            return PixelArg{static_cast<uint8_t*>(lua_touserdata(L, index)), false, 0};
        case LUA_TUSERDATA:
            return PixelArg{static_cast<uint8_t*>(lua_touserdata(L, index)), true, lua_objlen(L, index)};
        default:
            // Tables, functions and threads have addresses too, but they belong
            // to the interpreter: never treat them as pixel memory.
            return PixelArg{nullptr, false, 0};
    }
}

int32_t ReadInteger(lua_State* L, int index) { return TruncSaturate32(lua_tonumber(L, index)); }

// Going through 64 bits matters: 0xFF112233 is above INT32_MAX, so ReadInteger would saturate it
// to 0x7FFFFFFF and lose the colour.
int32_t ReadColor(lua_State* L, int index) {
    return static_cast<int32_t>(Low32(TruncSaturate64(lua_tonumber(L, index))));
}

double ReadWholeNumber(lua_State* L, int index) { return ReadInteger(L, index); }

double ReadNumber(lua_State* L, int index) { return lua_tonumber(L, index); }

uint32_t ReadMask(lua_State* L, int index) { return Low32(TruncSaturate64(lua_tonumber(L, index))); }

int ReadFlag(lua_State* L, int index) { return lua_toboolean(L, index); }

bool ImageBytes(int32_t width, int32_t height, uint32_t* bytes) {
    if (width < 0 || height < 0) return false;
    // Both sizes are below 2^31 here, so the product times 4 stays below 2^64 and cannot wrap
    // before the range test.
    uint64_t count = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4u;
    if (count > UINT32_MAX) return false;
    *bytes = static_cast<uint32_t>(count);
    return true;
}

bool Covers(const PixelArg& arg, uint32_t bytes) {
    if (bytes == 0) return true;
    if (arg.pixels == nullptr) return false;
    return !arg.measured || arg.blockBytes >= bytes;
}

int Succeed(lua_State* L) {
    // Returning 1 needs a value on the stack, so an empty one gets a nil.
    if (lua_gettop(L) == 0) lua_pushnil(L);
    return 1;
}

}  // namespace kv
