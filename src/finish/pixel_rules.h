// The per-pixel rules of finishing, shared by the separate stages and the
// fused finishing loop.
#pragma once

#include <cstdint>
#include <cstring>

#include "base/line_code.h"

namespace kv {

// Coverage of a merged stroke value: the level band, then the curve when one applies.
inline uint32_t MapLevel(uint32_t v, double base, double levelScale, bool curve, const int32_t* toneTable) {
    double x = ((static_cast<double>(v) - base) * kFullScaleD) * levelScale;
    if (x < 0) {
        x = 0;
    } else if (x > kFullScale) {
        x = kFullScale;
    }
    uint32_t y = static_cast<uint32_t>(x);
    if (curve) y = static_cast<uint32_t>(ToneLookup(toneTable, y));
    return y;
}

inline uint32_t SolidPixel(uint32_t coverage, uint32_t colour, uint32_t reference) {
    const uint32_t refA = reference >> 24;
    if (refA == 0) return 0;
    return (((coverage * refA) / kFullScaleU) << 24) | colour;
}

// What the blended mode needs besides the coverage and the reference pixel.
struct BlendTables {
    double t;      // background opacity
    double clear;  // 1 − t
    int32_t lineB, lineG, lineR;
    // The background value of a channel depends on its reference byte alone.
    int32_t groundB[256], groundG[256], groundR[256];
};

inline void MakeBlendTables(BlendTables* blend, double backgroundWeight, int32_t backgroundBlue,
                            int32_t backgroundGreen, int32_t backgroundRed, int32_t lineBlue, int32_t lineGreen,
                            int32_t lineRed, double backgroundOpacity, double imageMix) {
    const double m = imageMix, k = backgroundWeight;
    blend->t = backgroundOpacity;
    blend->clear = 1 - backgroundOpacity;
    blend->lineB = lineBlue;
    blend->lineG = lineGreen;
    blend->lineR = lineRed;
    for (int c = 0; c < 256; ++c) {
        blend->groundB[c] = static_cast<int32_t>(c * m + backgroundBlue * k);
        blend->groundG[c] = static_cast<int32_t>(c * m + backgroundGreen * k);
        blend->groundR[c] = static_cast<int32_t>(c * m + backgroundRed * k);
    }
}

// One colour channel of the blended mode, truncated.
inline double BlendChannel(int32_t line, int32_t ground, double s, double w, double a) {
    return (line * s + ground * w) / a;
}

inline uint32_t BlendedPixel(const BlendTables& blend, uint32_t coverage, uint32_t ref) {
    const double s = coverage / kFullScaleD;
    const double open = 1 - s;
    const double a = 1 - open * blend.clear;
    const double w = open * blend.t;
    // Computed for every pixel and then discarded where a is not above 0,
    // so that the loop has no branch; nothing is converted before the test.
    const double oB = BlendChannel(blend.lineB, blend.groundB[ref & 255], s, w, a);
    const double oG = BlendChannel(blend.lineG, blend.groundG[(ref >> 8) & 255], s, w, a);
    const double oR = BlendChannel(blend.lineR, blend.groundR[(ref >> 16) & 255], s, w, a);
    const double oA = (ref >> 24) * a;
    const bool visible = a > 0;
    return static_cast<uint32_t>(visible ? oB : 0.0) | (static_cast<uint32_t>(visible ? oG : 0.0) << 8) |
           (static_cast<uint32_t>(visible ? oR : 0.0) << 16) | (static_cast<uint32_t>(visible ? oA : 0.0) << 24);
}

inline void StorePixel(uint8_t* pixels, int64_t i, uint32_t value) {
    std::memcpy(pixels + 4 * i, &value, 4);  // the caller's memory need not be aligned
}

}  // namespace kv
