// Finishing: the level band and output curve, and compositing the drawing
// into the caller's pixels (which may be unaligned).
#pragma once

#include <cstdint>

namespace kv {

// Stretches levelBase .. levelBase + 1 / levelScale onto 0..65280, clamps, and
// reads the result through the tone table unless outputExponent is exactly 1.
void MapLevels(double levelScale, const int32_t* toneTable, uint32_t* strokePlane,
               double outputExponent, int32_t levelBase, int32_t height, int32_t width);

// Lines of one colour: alpha from coverage × reference alpha, the whole
// lineColor OR-ed in.
void CompositeSolid(const uint32_t* strokePlane, int32_t lineColor, int32_t height, int32_t width,
                    uint8_t* pixels, const uint32_t* reference);

// Lines over a background mixed from a colour and the reference image.
void CompositeBlended(double backgroundWeight, const uint32_t* strokePlane, int32_t backgroundBlue,
                      int32_t backgroundGreen, int32_t backgroundRed, int32_t lineBlue,
                      int32_t lineGreen, int32_t lineRed, double backgroundOpacity, double imageMix,
                      int32_t height, int32_t width, uint8_t* pixels, const uint32_t* reference);

}  // namespace kv
