// Naive per-pixel model of the finishing stages: the level band with the
// output curve, and both ways of compositing. Written straight from the
// definitions, one pixel at a time, with no shared precomputation, so that the
// stages (and later a whole-call model) can be checked against it bit for bit.
#pragma once

#include <cstdint>

namespace kv::model {

// One StrokePlane entry through the level band and, unless the exponent is
// exactly 1, the 1024-entry tone table.
inline uint32_t ModelMapLevel(uint32_t v, double levelScale, const int32_t* table, double outputExponent,
                              int32_t levelBase) {
    const double difference = static_cast<double>(v) - static_cast<double>(levelBase);
    const double stretched = difference * 65280.0;
    double x = stretched * levelScale;
    if (x < 0) x = 0;
    if (x > 65280) x = 65280;
    const uint32_t y = static_cast<uint32_t>(x);
    if (outputExponent == 1.0) return y;
    const uint32_t index = (y * 1023u) / 65280u;
    return static_cast<uint32_t>(table[index]);
}

// One pixel of lines in a single colour: alpha from coverage × reference
// alpha; the whole 32-bit colour is OR-ed in.
inline uint32_t ModelSolid(uint32_t coverage, int32_t lineColor, uint32_t reference) {
    const uint32_t refA = reference >> 24;
    if (refA == 0) return 0;
    const uint32_t alpha = (coverage * refA) / 65280u;
    return (alpha << 24) | static_cast<uint32_t>(lineColor);
}

// The four output fields of a blended pixel before packing, so that their
// range can be checked; `written` is false where the pixel is cleared to 0.
struct BlendedFields {
    bool written;
    int64_t blue, green, red, alpha;
    int64_t backgroundBlue, backgroundGreen, backgroundRed;  // the integer b_c
};

inline BlendedFields ModelBlendedFields(uint32_t coverage, uint32_t reference, double backgroundWeight, int32_t bgBlue,
                                        int32_t bgGreen, int32_t bgRed, int32_t lineBlue, int32_t lineGreen,
                                        int32_t lineRed, double backgroundOpacity, double imageMix) {
    BlendedFields f{};
    const double t = backgroundOpacity;
    const double s = static_cast<double>(coverage) / 65280.0;
    const double a = 1 - (1 - s) * (1 - t);
    if (!(a > 0)) return f;
    const double w = (1 - s) * t;

    const double refBlue = reference & 255u;
    const double refGreen = (reference >> 8) & 255u;
    const double refRed = (reference >> 16) & 255u;
    const double refAlpha = reference >> 24;

    f.written = true;
    f.backgroundBlue = static_cast<int64_t>(refBlue * imageMix + bgBlue * backgroundWeight);
    f.backgroundGreen = static_cast<int64_t>(refGreen * imageMix + bgGreen * backgroundWeight);
    f.backgroundRed = static_cast<int64_t>(refRed * imageMix + bgRed * backgroundWeight);
    f.blue = static_cast<int64_t>((lineBlue * s + static_cast<double>(f.backgroundBlue) * w) / a);
    f.green = static_cast<int64_t>((lineGreen * s + static_cast<double>(f.backgroundGreen) * w) / a);
    f.red = static_cast<int64_t>((lineRed * s + static_cast<double>(f.backgroundRed) * w) / a);
    f.alpha = static_cast<int64_t>(refAlpha * a);
    return f;
}

// One pixel of lines laid over a background mixed from a colour and the
// reference pixel (Porter–Duff over, every result truncated).
inline uint32_t ModelBlended(uint32_t coverage, uint32_t reference, double backgroundWeight, int32_t bgBlue,
                             int32_t bgGreen, int32_t bgRed, int32_t lineBlue, int32_t lineGreen, int32_t lineRed,
                             double backgroundOpacity, double imageMix) {
    const BlendedFields f = ModelBlendedFields(coverage, reference, backgroundWeight, bgBlue, bgGreen, bgRed, lineBlue,
                                               lineGreen, lineRed, backgroundOpacity, imageMix);
    if (!f.written) return 0;
    return static_cast<uint32_t>(f.blue) | (static_cast<uint32_t>(f.green) << 8) |
           (static_cast<uint32_t>(f.red) << 16) | (static_cast<uint32_t>(f.alpha) << 24);
}

}  // namespace kv::model
