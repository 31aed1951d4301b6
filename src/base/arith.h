// Integer helpers whose names say whether they wrap, saturate or truncate.
// Every formula that may leave the signed 32-bit range goes through one of these,
// so that no result depends on signed overflow.
#pragma once

#include <cmath>
#include <cstdint>

namespace kv {

// Two's-complement product: the low 32 bits of a × b.
inline int32_t WrapMul32(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// Two's-complement difference: the low 32 bits of a − b.
inline int32_t WrapSub32(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// Truncation toward zero to a signed 32-bit integer; NaN reads as 0 and values
// beyond the range take the nearest limit.
inline int32_t TruncSaturate32(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Truncation toward zero to a signed 64-bit integer, saturating likewise.
inline int64_t TruncSaturate64(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775807.0) return INT64_MAX;  // 2^63, not representable
    if (v < -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(v);
}

// The low 32 bits of a signed 64-bit value, as a bit set.
inline uint32_t Low32(int64_t v) { return static_cast<uint32_t>(static_cast<uint64_t>(v)); }

// Smaller of a + b and limit, without forming a + b in 32 bits (b ≥ 0).
inline int32_t MinSum(int32_t a, int32_t b, int32_t limit) {
    int64_t s = static_cast<int64_t>(a) + b;
    return s < limit ? static_cast<int32_t>(s) : limit;
}

// Exact unsigned 32-bit division by a divisor fixed for many quotients:
// with m = ceil(2^64 / d), n / d = (n × m) >> 64 for every 32-bit n and d ≥ 2.
struct Divisor {
    uint64_t magic;  // 0 for d == 1
};

inline Divisor MakeDivisor(uint32_t d) {
    if (d <= 1) return Divisor{0};
    return Divisor{UINT64_MAX / d + 1};
}

// The same quotient from two 32 × 32-bit products, for targets without a
// 128-bit type: with m = hi × 2^32 + lo, (n × m) >> 64 is
// (n × hi + ((n × lo) >> 32)) >> 32, and that sum stays below 2^64.
inline uint32_t DivideInHalves(uint32_t n, Divisor d) {
    if (d.magic == 0) return n;
    const uint64_t low = static_cast<uint64_t>(n) * static_cast<uint32_t>(d.magic);
    const uint64_t high = static_cast<uint64_t>(n) * static_cast<uint32_t>(d.magic >> 32);
    return static_cast<uint32_t>((high + (low >> 32)) >> 32);
}

inline uint32_t Divide(uint32_t n, Divisor d) {
#if defined(__SIZEOF_INT128__)
    if (d.magic == 0) return n;
    return static_cast<uint32_t>((static_cast<unsigned __int128>(n) * d.magic) >> 64);
#else
    return DivideInHalves(n, d);
#endif
}

// The same quotients with 32-bit operations only, so that loops over many
// quotients vectorise (Granlund and Montgomery's method for a divisor fixed in
// advance): with l = ceil(log2 d) and m = floor(2^32 (2^l − d) / d) + 1,
// t = (m × n) >> 32 and n / d = (t + ((n − t) >> 1)) >> (l − 1), for every
// 32-bit n and every d ≥ 2.
struct Divisor32 {
    uint32_t magic;
    uint32_t shift;
    uint32_t keep;  // all ones for d == 1, where the quotient is n itself
};

inline Divisor32 MakeDivisor32(uint32_t d) {
    if (d <= 1) return Divisor32{0, 0, ~0u};
    uint32_t l = 0;
    while (l < 32 && (uint64_t{1} << l) < d) ++l;
    const uint64_t magic = (((uint64_t{1} << l) - d) << 32) / d + 1;
    return Divisor32{static_cast<uint32_t>(magic), l - 1, 0u};
}

inline uint32_t Divide32(uint32_t n, const Divisor32& d) {
    const uint32_t t = static_cast<uint32_t>((static_cast<uint64_t>(d.magic) * n) >> 32);
    const uint32_t q = (t + ((n - t) >> 1)) >> d.shift;
    return (q & ~d.keep) | (n & d.keep);
}

// x / 255 by shifts alone, exact for every x up to kMostScreenProduct, the
// largest product a screen merge of two values within 0..kFullScale forms
// (255 × 65280); checked over that whole range by a test.
constexpr uint32_t kMostScreenProduct = 255u * 65280u;
inline uint32_t DivideSmallBy255(uint32_t x) { return (x + 1 + ((x + 1 + (x >> 8)) >> 8)) >> 8; }

}  // namespace kv
