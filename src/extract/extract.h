// Line extraction: the tone curve, the line strength of every pixel and its
// sorting into the eight direction planes.
//
// Planes are width × height 32-bit entries in row-major order. Every stage is
// a set of OpenMP loops with a static schedule; no result depends on the
// number of threads.
#pragma once

#include <cstdint>

namespace kv {

constexpr int32_t kFullScale = 65280;  // 255 × 256: a full line
constexpr int kToneEntries = 1024;

// Entry i = trunc(pow(i / 1024, e) × 65280), held within 0..65280 (NaN as
// 65280) so that no exponent can make the conversion undefined.
void BuildToneTable(int32_t* table, double e);

// The curve value of a LineValue v in 0..65280: entry (v × 1023) / 65280.
inline int32_t ToneLookup(const int32_t* table, uint32_t v) { return table[(v * 1023u) / 65280u]; }

// Strength of every pixel: how much darker the reference is than `pixels`.
// `pixels` may be unaligned; `reference` holds at least width × height pixels.
void ComputeStrengthMap(const int32_t* table, uint32_t* strengthMap, int32_t cutLevel, double e,
                        int32_t height, int32_t width, const uint8_t* pixels,
                        const uint32_t* reference);

// Copies each pixel's strength into the plane of its best-scoring direction.
// Every plane whose bit of `directionMask` is set is written in full (0 where
// the pixel went elsewhere, so the planes need no clearing first); planes of
// disabled directions are not touched.
void ClassifyDirections(uint32_t* const directionPlanes[8], const uint32_t* strengthMap,
                        uint32_t directionMask, int32_t scoreThreshold, int32_t height,
                        int32_t width);

}  // namespace kv
