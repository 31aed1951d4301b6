// The LineExt driver: reads the arguments, owns the working planes and runs
// every stage of one drawing in order.
#pragma once

extern "C" {
#include <lua.h>
}

#include <cstdint>

#include "extract/derive.h"

namespace kv {

int LineExt(lua_State* L);

constexpr int kPlanes = 10;  // strength map, stroke plane, eight direction planes

// Every stage of one drawing, from the line codes to the composited pixels,
// on ten blocks of width × height 32-bit entries. Of those only the first
// three are used (the line codes, the stroke plane and the scratch plane), so
// the other seven cost no pages. `mapWeights` is null when no map applies.
void DrawOnPlanes(const Derived& d, const DrawingArgs& args, uint32_t* planes[kPlanes], uint8_t* pixels,
                  int32_t width, int32_t height, const uint32_t* reference, const int32_t* mapWeights);

}  // namespace kv
