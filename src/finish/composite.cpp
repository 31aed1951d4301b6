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

    // The background value of a channel depends on its reference byte alone.
    int32_t groundB[256], groundG[256], groundR[256];
    for (int c = 0; c < 256; ++c) {
        groundB[c] = static_cast<int32_t>(c * m + backgroundBlue * k);
        groundG[c] = static_cast<int32_t>(c * m + backgroundGreen * k);
        groundR[c] = static_cast<int32_t>(c * m + backgroundRed * k);
    }

    KV_PARALLEL_FOR
    for (int64_t i = 0; i < n; ++i) {
        const double s = strokePlane[i] / 65280.0;
        const double open = 1 - s;
        const double a = 1 - open * clear;
        const double w = open * t;
        const uint32_t ref = reference[i];
        // Computed for every pixel and then discarded where a is not above 0,
        // so that the loop has no branch; nothing is converted before the test.
        const double oB = (lineBlue * s + groundB[ref & 255] * w) / a;
        const double oG = (lineGreen * s + groundG[(ref >> 8) & 255] * w) / a;
        const double oR = (lineRed * s + groundR[(ref >> 16) & 255] * w) / a;
        const double oA = (ref >> 24) * a;
        const bool visible = a > 0;
        const uint32_t value = static_cast<uint32_t>(visible ? oB : 0.0) |
                               (static_cast<uint32_t>(visible ? oG : 0.0) << 8) |
                               (static_cast<uint32_t>(visible ? oR : 0.0) << 16) |
                               (static_cast<uint32_t>(visible ? oA : 0.0) << 24);
        StorePixel(pixels, i, value);
    }
}

}  // namespace kv
