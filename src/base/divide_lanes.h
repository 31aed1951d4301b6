// Divide32 eight lanes at a time (AVX2), every lane by the same divisor: the
// means of one radius in the sweep and the mapped tiles, and the index into
// the tone curve in the extraction and the finishing.
#pragma once

#include "base/arith.h"
#include "base/cpu.h"

#if KV_X86
#include <immintrin.h>

namespace kv {

// magic and shift are the divisor's own fields, broadcast. The odd lanes'
// products land in their high halves as they are; every lane shares the magic
// number, so its low half serves them.
__attribute__((target("avx2"))) inline __m256i DivideEight(__m256i num, __m256i magic, __m128i shift) {
    const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(num, magic), 32);
    const __m256i odd = _mm256_mul_epu32(_mm256_srli_epi64(num, 32), magic);
    const __m256i t = _mm256_blend_epi32(even, odd, 0xAA);
    return _mm256_srl_epi32(_mm256_add_epi32(t, _mm256_srli_epi32(_mm256_sub_epi32(num, t), 1)), shift);
}

}  // namespace kv
#endif
