// The LineExt driver: reads the arguments, owns the working planes and runs
// every stage of one drawing in order.
#pragma once

extern "C" {
#include <lua.h>
}

#include <cstdint>

#include "extract/derive.h"
#include "finish/finish.h"

namespace kv {

int LineExt(lua_State* L);

constexpr int kPlanes = 10;

// The finishing settings of a drawing; `toneTable` holds the output curve
// (filled by the caller when there is one).
FinishParams FinishParamsOf(const Derived& d, const DrawingArgs& args, const int32_t* toneTable);  // strength map, stroke plane, eight direction planes

// Every stage of one drawing, from the line codes to the composited pixels,
// on ten blocks of width × height 32-bit entries. Block 0 holds the line
// codes. Without a map the sweep keeps a few rows per thread in block 1 and
// leaves the rest untouched, so they cost no pages; with a map blocks 1 to 8
// hold the running sums of the eight passes and block 9 their rules; images
// too narrow or small for either use blocks 1 and 2 as the stroke and scratch planes
// of the passes one after another. `mapWeights` is null when no map applies.
void DrawOnPlanes(const Derived& d, const DrawingArgs& args, uint32_t* planes[kPlanes], uint8_t* pixels,
                  int32_t width, int32_t height, const uint32_t* reference, const int32_t* mapWeights);

}  // namespace kv
