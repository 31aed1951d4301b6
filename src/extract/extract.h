// Line extraction: the tone curve, the line strength of every pixel and its
// sorting into the eight direction planes.
//
// Planes are width × height 32-bit entries in row-major order. Every stage is
// a set of OpenMP loops with a static schedule; no result depends on the
// number of threads.
#pragma once

#include <cstdint>

#include "base/line_code.h"

namespace kv {

// Entry i = trunc(pow(i / 1024, e) × 65280), held within 0..65280 (NaN as
// 65280) so that no exponent can make the conversion undefined.
void BuildToneTable(int32_t* table, double e);

// The weighted sum of a pixel's blue, green and red (bits 0–7, 8–15, 16–23).
inline int32_t Luma(uint32_t pixel) {
    return 29 * static_cast<int32_t>(pixel & 255) + 150 * static_cast<int32_t>((pixel >> 8) & 255) +
           77 * static_cast<int32_t>((pixel >> 16) & 255);
}

// The strength rule before its curve: the ratio of the reference luminance to
// the given one as v in 0..65280 (a multiple of 255), 65280 where the given
// pixel is black or the ratio lies above the cut level. Written without
// branches so that loops over it vectorise: both luminances lie below 2^24, so
// the truncated double quotient is exactly the integer one.
inline int32_t LuminanceRatio(uint32_t reference, uint32_t given, int32_t cutLevel) {
    const int32_t yg = Luma(given);
    // 7424 B + 38400 G + 19712 R of the reference: its luma times 256.
    const int32_t yr256 = Luma(reference) << 8;
    const int32_t black = -static_cast<int32_t>(yg == 0);  // all ones for a black given pixel
    const double quotient = static_cast<double>(yr256 & ~black) / static_cast<double>(yg | (black & 1));
    int32_t v = static_cast<int32_t>(quotient) * 255;
    v = v < kFullScale ? v : kFullScale;
    v = (v & ~black) | (kFullScale & black);
    return v > cutLevel ? kFullScale : v;
}

// Strength of one pixel: `reference` and `given` as 32-bit pixels (blue in
// bits 0–7), `curve` true when the exponent is not exactly 1.
inline uint32_t PixelStrength(uint32_t reference, uint32_t given, int32_t cutLevel, bool curve, const int32_t* table) {
    if ((reference >> 24) == 0) return 0;
    int32_t v = LuminanceRatio(reference, given, cutLevel);
    if (curve) v = ToneLookup(table, static_cast<uint32_t>(v));
    return static_cast<uint32_t>(kFullScale - v);
}

// Strength of every pixel: how much darker the reference is than `pixels`.
// `pixels` may be unaligned; `reference` holds at least width × height pixels.
void ComputeStrengthMap(const int32_t* table, uint32_t* strengthMap, int32_t cutLevel, double e, int32_t width,
                        int32_t height, const uint8_t* pixels, const uint32_t* reference);

// Copies each pixel's strength into the plane of its best-scoring direction.
// Every plane whose bit of `directionMask` is set is written in full (0 where
// the pixel went elsewhere, so the planes need no clearing first); planes of
// disabled directions are not touched.
void ClassifyDirections(uint32_t* const directionPlanes[8], const uint32_t* strengthMap, uint32_t directionMask,
                        int32_t scoreThreshold, int32_t width, int32_t height);

// Strength map and classification in one stage: the line code of every pixel.
// The strength rows each band of rows needs are worked out on the stack, so
// no strength plane is stored.
void ExtractLines(uint32_t* codes, const int32_t* table, int32_t cutLevel, double e, uint32_t directionMask,
                  int32_t scoreThreshold, int32_t width, int32_t height, const uint8_t* pixels,
                  const uint32_t* reference);

}  // namespace kv
