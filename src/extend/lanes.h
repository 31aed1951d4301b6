// Vector steps shared by the sweep and the mapped tiles (AVX2): the means and
// screen merge of eight stroke values at a time, and running sums along a row.
#pragma once

#include <cstdint>

#include "base/arith.h"
#include "base/cpu.h"
#include "base/divide_lanes.h"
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
// kFullScale − ((kFullScale − old) >> 8) × (kFullScale − fresh) / 255, lane
// by lane, the division by shifts alone (DivideSmallBy255).
__attribute__((target("avx2"))) inline __m256i ScreenEight(__m256i old, __m256i fresh) {
    const __m256i full = _mm256_set1_epi32(kFullScale);
    const __m256i product =
        _mm256_mullo_epi32(_mm256_srli_epi32(_mm256_sub_epi32(full, old), 8), _mm256_sub_epi32(full, fresh));
    const __m256i t = _mm256_add_epi32(product, _mm256_set1_epi32(1));
    const __m256i quotient = _mm256_srli_epi32(
        _mm256_add_epi32(t, _mm256_srli_epi32(_mm256_add_epi32(t, _mm256_srli_epi32(product, 8)), 8)), 8);
    return _mm256_sub_epi32(full, quotient);
}

// Eight means merged into the eight strokes at `stroke` under the screen rule
// or the maximum; kFirst for the first direction, merged into 0, which gives
// the mean itself under either rule.
template <bool kScreen, bool kFirst>
__attribute__((target("avx2"))) inline void StoreMergedEight(__m256i mean, uint32_t* stroke) {
    __m256i merged = mean;
    if (!kFirst) {
        const __m256i old = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(stroke));
        merged = kScreen ? ScreenEight(old, mean) : _mm256_max_epu32(old, mean);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(stroke), merged);
}

// The means of eight sums (a slope's already halved) that share one divisor,
// Divide32 lane by lane, merged into the eight strokes at `stroke`: kOne for
// a divisor of 1, which leaves the sums as they are; kFirst for the first
// direction, merged into 0, which gives the mean itself under either rule.
template <bool kScreen, bool kFirst, bool kOne>
__attribute__((target("avx2"))) inline void MergeMeanEight(__m256i num, __m256i magic, __m128i shift,
                                                           uint32_t* stroke) {
    StoreMergedEight<kScreen, kFirst>(kOne ? num : DivideEight(num, magic, shift), stroke);
}

// out[i] = in[0] + … + in[i], wrapping; `out` may be `in`. Eight at a time:
// each group's own running sums, then what the groups before it carry, which
// grows by each group's total alone, so that the only chain from group to
// group is one addition.
__attribute__((target("avx2"))) inline void RunningSums(uint32_t* out, const uint32_t* in, int64_t n) {
    __m256i carry = _mm256_setzero_si256();
    const __m256i last = _mm256_set1_epi32(7);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        x = _mm256_add_epi32(x, _mm256_slli_si256(x, 4));  // within each half
        x = _mm256_add_epi32(x, _mm256_slli_si256(x, 8));
        // The low half's total into every lane of the high half.
        x = _mm256_add_epi32(x, _mm256_shuffle_epi32(_mm256_permute2x128_si256(x, x, 0x08), 0xFF));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_add_epi32(x, carry));
        carry = _mm256_add_epi32(carry, _mm256_permutevar8x32_epi32(x, last));
    }
    for (; i < n; ++i) out[i] = (i > 0 ? out[i - 1] : 0u) + in[i];
}
#endif

}  // namespace kv
