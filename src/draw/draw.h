// The drawing's entry: every stage of one drawing in order, on plain
// arguments and pointers (no Lua, no stored records).
#pragma once

#include <cstdint>

#include "draw/derive.h"

namespace kv {

// Working blocks of width × height 32-bit entries a drawing uses.
constexpr int kPlanes = 10;

// Every stage of one drawing, from the line codes to the composited pixels,
// on ten blocks of width × height 32-bit entries. Block 0 holds the line
// codes. Without a map the sweep keeps a few rows per thread in block 1 and
// leaves the rest untouched, so they cost no pages; with a map blocks 1 to 8
// hold the running sums of the eight passes and block 9 the tables of their
// windows; images too narrow or small for either use blocks 1 and 2 as the
// stroke and scratch planes of the passes one after another. `mapWeights` is
// null when no map applies.
void DrawOnPlanes(const Derived& d, const DrawingArgs& args, uint32_t* planes[kPlanes], uint8_t* pixels, int32_t width,
                  int32_t height, const uint32_t* reference, const int32_t* mapWeights);

// Draws `pixels` (width × height, whose byte count fits in 32 bits) in place
// over `reference` (at least as many pixels), with its own ten blocks. False,
// with the pixels unchanged, when the blocks cannot be had.
bool Draw(const DrawingArgs& args, uint8_t* pixels, int32_t width, int32_t height, const uint32_t* reference,
          const int32_t* mapWeights);

}  // namespace kv
