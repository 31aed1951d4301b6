/*
 * Turns merged stroke values into coverages in place, each pixel independently through MapLevel.
 */
#include "base/parallel.h"
#include "finish/finish.h"
#include "finish/pixel_rules.h"

namespace kv {

void MapLevels(double levelScale, const int32_t* toneTable, uint32_t* strokePlane, double outputExponent,
               int32_t levelBase, int32_t width, int32_t height) {
    if (height <= 0 || width <= 0) return;
    const int64_t n = static_cast<int64_t>(width) * height;
    // With an exponent of exactly 1, toneTable is never read and the level band is the result.
    const bool curve = outputExponent != 1.0;
    const double base = levelBase;

    KV_PARALLEL_FOR
    for (int64_t i = 0; i < n; ++i) strokePlane[i] = MapLevel(strokePlane[i], base, levelScale, curve, toneTable);
}

}  // namespace kv
