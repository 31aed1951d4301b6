#include <cstring>

#include "base/parallel.h"
#include "finish/finish.h"

namespace kv {

static inline void StorePixel(uint8_t* pixels, int64_t i, uint32_t value) {
    std::memcpy(pixels + 4 * i, &value, 4);
}

void CompositeSolid(const uint32_t* strokePlane, int32_t lineColor, int32_t height, int32_t width,
                    uint8_t* pixels, const uint32_t* reference) {
    if (height <= 0 || width <= 0) return;
    const int64_t n = static_cast<int64_t>(width) * height;
    const uint32_t colour = static_cast<uint32_t>(lineColor);

    KV_PARALLEL_FOR
    for (int64_t i = 0; i < n; ++i) {
        const uint32_t refA = reference[i] >> 24;
        if (refA == 0) {
            StorePixel(pixels, i, 0);
            continue;
        }
        const uint32_t alpha = (strokePlane[i] * refA) / 65280u;
        StorePixel(pixels, i, (alpha << 24) | colour);
    }
}

void CompositeBlended(double backgroundWeight, const uint32_t* strokePlane, int32_t backgroundBlue,
                      int32_t backgroundGreen, int32_t backgroundRed, int32_t lineBlue,
                      int32_t lineGreen, int32_t lineRed, double backgroundOpacity, double imageMix,
                      int32_t height, int32_t width, uint8_t* pixels, const uint32_t* reference) {
    if (height <= 0 || width <= 0) return;
    const int64_t n = static_cast<int64_t>(width) * height;
    const double t = backgroundOpacity, m = imageMix, k = backgroundWeight;
    const double clear = 1 - t;

    KV_PARALLEL_FOR
    for (int64_t i = 0; i < n; ++i) {
        const double s = strokePlane[i] / 65280.0;
        const double open = 1 - s;
        const double a = 1 - open * clear;
        if (!(a > 0)) {
            StorePixel(pixels, i, 0);
            continue;
        }
        const double w = open * t;
        const uint32_t ref = reference[i];
        const int32_t bB = static_cast<int32_t>((ref & 255) * m + backgroundBlue * k);
        const int32_t bG = static_cast<int32_t>(((ref >> 8) & 255) * m + backgroundGreen * k);
        const int32_t bR = static_cast<int32_t>(((ref >> 16) & 255) * m + backgroundRed * k);
        const uint32_t oB = static_cast<uint32_t>((lineBlue * s + bB * w) / a);
        const uint32_t oG = static_cast<uint32_t>((lineGreen * s + bG * w) / a);
        const uint32_t oR = static_cast<uint32_t>((lineRed * s + bR * w) / a);
        const uint32_t oA = static_cast<uint32_t>((ref >> 24) * a);
        StorePixel(pixels, i, oB | (oG << 8) | (oR << 16) | (oA << 24));
    }
}

}  // namespace kv
