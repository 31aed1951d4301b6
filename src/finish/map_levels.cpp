#include "base/parallel.h"
#include "finish/finish.h"

namespace kv {

void MapLevels(double levelScale, const int32_t* toneTable, uint32_t* strokePlane,
               double outputExponent, int32_t levelBase, int32_t height, int32_t width) {
    if (height <= 0 || width <= 0) return;
    const int64_t n = static_cast<int64_t>(width) * height;
    const bool curve = outputExponent != 1.0;
    const double base = levelBase;

    KV_PARALLEL_FOR
    for (int64_t i = 0; i < n; ++i) {
        double x = ((static_cast<double>(strokePlane[i]) - base) * 65280.0) * levelScale;
        if (x < 0) {
            x = 0;
        } else if (x > 65280) {
            x = 65280;
        }
        uint32_t y = static_cast<uint32_t>(x);
        if (curve) y = static_cast<uint32_t>(toneTable[(y * 1023u) / 65280u]);
        strokePlane[i] = y;
    }
}

}  // namespace kv
