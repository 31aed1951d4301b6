/*
 * Turns a pass's radius into one window radius and divisor per map weight, and a slope direction
 * into the start and strides that place its cells in pixel memory.
 */
#include "extend/extend.h"

namespace kv {

void PreparePassRadii(PassRadii* radii, int32_t radius, const int32_t* mapWeights) {
    radius = ClampRadius(radius);
    radii->weights = mapWeights;
    // Without a map only entry 0 is filled, so lookups must then use weight 0.
    const int32_t weights = mapWeights == nullptr ? 1 : kMaxMapWeight + 1;
    for (int32_t w = 0; w < weights; ++w) {
        int32_t r = mapWeights == nullptr ? radius : EffectiveRadius(radius, &w, 0);
        radii->radius[w] = r;
        // Neighbouring weights mostly share a radius: one 64-bit division per radius.
        radii->divisor[w] = w > 0 && r == radii->radius[w - 1] ? radii->divisor[w - 1]
                                                               : MakeDivisor(2u * static_cast<uint32_t>(r) + 1u);
    }
}

Orientation SlopeOrientation(int direction, int32_t width, int32_t height) {
    switch (direction) {
        case 4:
            return Orientation{0, width, 1, height, width};
        case 5:
            return Orientation{0, 1, width, width, height};
        case 6:
            // Lanes count leftwards from the right edge: at width 10, lane 2 of position 1 is
            // pixel 9 − 2 + 10 = 17.
            return Orientation{width - 1, -1, width, width, height};
        default:
            return Orientation{width - 1, width, -1, height, width};
    }
}

}  // namespace kv
