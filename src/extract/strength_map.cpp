#include <cstring>

#include "base/parallel.h"
#include "extract/extract.h"

namespace kv {

void ComputeStrengthMap(const int32_t* table, uint32_t* strengthMap, int32_t cutLevel, double e,
                        int32_t height, int32_t width, const uint8_t* pixels,
                        const uint32_t* reference) {
    if (height <= 0 || width <= 0) return;
    const int64_t n = static_cast<int64_t>(width) * height;
    const bool curve = e != 1.0;

    KV_PARALLEL_FOR
    for (int64_t i = 0; i < n; ++i) {
        uint32_t r = reference[i];
        if ((r >> 24) == 0) {
            strengthMap[i] = 0;
            continue;
        }
        uint32_t p;
        std::memcpy(&p, pixels + 4 * i, 4);  // the caller's memory need not be aligned
        int32_t yg = 29 * static_cast<int32_t>(p & 255) + 150 * static_cast<int32_t>((p >> 8) & 255) +
                     77 * static_cast<int32_t>((p >> 16) & 255);
        int32_t v = kFullScale;
        if (yg != 0) {
            int32_t yr256 = 7424 * static_cast<int32_t>(r & 255) +
                            38400 * static_cast<int32_t>((r >> 8) & 255) +
                            19712 * static_cast<int32_t>((r >> 16) & 255);
            v = (yr256 / yg) * 255;
            if (v > kFullScale) v = kFullScale;
        }
        if (v > cutLevel) v = kFullScale;
        if (curve) v = ToneLookup(table, static_cast<uint32_t>(v));
        strengthMap[i] = static_cast<uint32_t>(kFullScale - v);
    }
}

}  // namespace kv
