// How the three Lua functions read their arguments and hand back results.
// Arguments are read by position; nothing here tests a type, raises an error
// or changes the stack.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
#include <lua.h>
}

namespace kv {

// The memory behind a pointer argument. Only a light or a full userdata gives
// a pointer; a full userdata also tells how many bytes its block holds.
struct PixelArg {
    uint8_t* pixels;    // null for every other type
    bool measured;      // true for a full userdata
    size_t blockBytes;  // its block size when measured
};

PixelArg ReadPointer(lua_State* L, int index);
int32_t ReadInteger(lua_State* L, int index);  // truncated, saturated, NaN as 0
int32_t ReadColor(lua_State* L, int index);    // low 32 bits, so 0xFF112233 keeps its alpha byte
double ReadWholeNumber(lua_State* L, int index);
double ReadNumber(lua_State* L, int index);
uint32_t ReadMask(lua_State* L, int index);
int ReadFlag(lua_State* L, int index);

// The byte count of a width × height image of 32-bit pixels, or false when the
// sizes are negative or the count does not fit in an unsigned 32-bit integer.
bool ImageBytes(int32_t width, int32_t height, uint32_t* bytes);

// True when the argument leads to at least `bytes` bytes as far as can be told:
// a null pointer covers nothing, a light userdata is taken at its word.
bool Covers(const PixelArg& arg, uint32_t bytes);

// Success hands back the last argument as the script passed it (one nil when
// there was none); refusal hands back nothing.
int Succeed(lua_State* L);
inline int Refuse() { return 0; }

}  // namespace kv
