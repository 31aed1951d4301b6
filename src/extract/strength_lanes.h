// The extraction's strength rule eight pixels at a time (AVX2).
#pragma once

#include <cstdint>

#include "base/cpu.h"
#include "base/line_code.h"

#if KV_X86
#include <immintrin.h>
#endif

namespace kv {

#if KV_X86
// num / den truncated, lane by lane, for 0 <= num < 2^24 and 1 <= den < 2^16,
// by one single-precision division: both are exact floats, and the rounded
// quotient never reaches the next whole number. Where num / den lies below
// n + 1 it lies below by at least 1 / den, while the rounding moves it by at
// most half a unit in its last place, under num / den × 2^-24, which is less
// than 1 / den as long as num < 2^24. Eight lanes at the price the double
// form pays for four.
__attribute__((target("avx2"))) inline __m256i QuotientEight(__m256i num, __m256i den) {
    return _mm256_cvttps_epi32(_mm256_div_ps(_mm256_cvtepi32_ps(num), _mm256_cvtepi32_ps(den)));
}

// Luma of eight pixels: blue and red as the two halves of one pair of 16-bit
// lanes, green and alpha as the other, each pair weighted by one vpmaddwd.
__attribute__((target("avx2"))) inline __m256i LumaEight(__m256i pixels) {
    const __m256i bytePairs = _mm256_set1_epi32(0x00FF00FF);
    const __m256i blueRed = _mm256_and_si256(pixels, bytePairs);
    const __m256i greenAlpha = _mm256_and_si256(_mm256_srli_epi32(pixels, 8), bytePairs);
    return _mm256_add_epi32(_mm256_madd_epi16(blueRed, _mm256_set1_epi32((77 << 16) | 29)),
                            _mm256_madd_epi16(greenAlpha, _mm256_set1_epi32(150)));
}

// Which of the 258 strengths a pixel takes, lane by lane: LuminanceRatio / 255
// (its ratios are the multiples of 255 up to kFullScale), or 257 where the
// reference is transparent. The reference's luma times 256 lies within
// 0..16711680 and the given one within 0..65280, so QuotientEight applies.
__attribute__((target("avx2"))) inline __m256i StrengthIndexEight(__m256i reference, __m256i given, __m256i cut) {
    const __m256i most = _mm256_set1_epi32(kFullScale / 255);
    const __m256i yg = LumaEight(given);
    const __m256i yr256 = _mm256_slli_epi32(LumaEight(reference), 8);
    const __m256i black = _mm256_cmpeq_epi32(yg, _mm256_setzero_si256());
    const __m256i q =
        QuotientEight(_mm256_andnot_si256(black, yr256), _mm256_or_si256(yg, _mm256_srli_epi32(black, 31)));
    // A black given pixel's lanes are all ones here, so the unsigned
    // minimum takes them to full scale as well.
    __m256i index = _mm256_min_epu32(_mm256_or_si256(q, black), most);
    const __m256i ratio = _mm256_sub_epi32(_mm256_slli_epi32(index, 8), index);  // × 255
    index = _mm256_blendv_epi8(index, most, _mm256_cmpgt_epi32(ratio, cut));
    const __m256i clear = _mm256_cmpeq_epi32(_mm256_srli_epi32(reference, 24), _mm256_setzero_si256());
    return _mm256_blendv_epi8(index, _mm256_set1_epi32(kFullScale / 255 + 1), clear);
}
#endif

}  // namespace kv
