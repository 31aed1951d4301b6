// The scale every stage measures lines on, and the line code that carries a
// pixel's strength and direction from the extraction to the extension.
#pragma once

#include <cstdint>

namespace kv {

// 255 × 256: a full line. Strengths, stroke values and coverages run 0..kFullScale.
constexpr int32_t kFullScale = 65280;
constexpr uint32_t kFullScaleU = 65280u;
constexpr double kFullScaleD = 65280.0;

// Entries of a tone table: a curve sampled at i / 1024.
constexpr int kToneEntries = 1024;

// The curve value of a value v in 0..65280: entry (v × 1023) / 65280.
inline int32_t ToneLookup(const int32_t* table, uint32_t v) { return table[(v * 1023u) / kFullScaleU]; }

// A pixel's line code, what the extraction keeps of it: its strength in bits
// 0–15 and its direction 0..7 in bits 16–23, or kNoDirection there when it
// went to no direction. Direction plane d is the strength where the direction
// is d and 0 elsewhere.
constexpr uint32_t kNoDirection = 8;
constexpr uint32_t kNoLineCode = kNoDirection << 16;

inline uint32_t LineCode(int32_t direction, uint32_t strength) {
    return direction < 0 ? kNoLineCode : (static_cast<uint32_t>(direction) << 16) | strength;
}

// The entry of direction plane `direction` that a code stands for: the
// strength where (code >> 16) == direction, else 0. Written as an exclusive
// or, a signed compare and a mask, three vector operations where the shift,
// compare and two masks of the plain form take four: the same value for every
// code below 2^31, which covers every code LineCode makes.
inline uint32_t DirectionValue(uint32_t code, uint32_t direction) {
    const int32_t t = static_cast<int32_t>(code ^ (direction << 16));
    return t < 0x10000 ? static_cast<uint32_t>(t) : 0u;
}

}  // namespace kv
