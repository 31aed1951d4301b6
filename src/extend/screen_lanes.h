// The screen merge of eight stroke values at a time, shared by the sweep and
// the mapped tiles: kFullScale − ((kFullScale − old) >> 8) × (kFullScale −
// fresh) / 255, lane by lane, the division by shifts alone (DivideSmallBy255).
#pragma once

#include "base/arith.h"
#include "base/cpu.h"
#include "base/line_code.h"

#if KV_X86
#include <immintrin.h>
#endif

namespace kv {

// Both values lie within 0..kFullScale, so the product stays within
// kMostScreenProduct. A mean can never exceed kFullScale: a window of S
// samples sums to at most S × kFullScale (a slope's doubled samples are
// halved first), its divisor 2r + 1 is at least S, and where the sum wraps
// the window holds so many samples that the divisor alone keeps any 32-bit
// sum (a slope's halved, below 2^31) under kFullScale.
constexpr uint64_t kWrapsFrom = (uint64_t{1} << 32) / uint64_t{kFullScale} + 1;  // samples for a straight sum to wrap
static_assert(kWrapsFrom * kFullScale >= (uint64_t{1} << 32), "fewer samples cannot wrap");
static_assert(((uint64_t{1} << 32) - 1) / kWrapsFrom < uint64_t{kFullScale}, "a wrapped straight mean stays in range");
static_assert(((uint64_t{1} << 31) - 1) / ((kWrapsFrom + 1) / 2) < uint64_t{kFullScale},
              "a wrapped slope mean stays in range");

#if KV_X86
__attribute__((target("avx2"))) inline __m256i ScreenEight(__m256i old, __m256i fresh) {
    const __m256i full = _mm256_set1_epi32(kFullScale);
    const __m256i product =
        _mm256_mullo_epi32(_mm256_srli_epi32(_mm256_sub_epi32(full, old), 8), _mm256_sub_epi32(full, fresh));
    const __m256i t = _mm256_add_epi32(product, _mm256_set1_epi32(1));
    const __m256i quotient = _mm256_srli_epi32(
        _mm256_add_epi32(t, _mm256_srli_epi32(_mm256_add_epi32(t, _mm256_srli_epi32(product, 8)), 8)), 8);
    return _mm256_sub_epi32(full, quotient);
}
#endif

}  // namespace kv
