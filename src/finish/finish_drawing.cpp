// The tables are checked bit for bit against kv::model::ModelMapLevel, ModelSolid
// and ModelBlended (tests/support/models/finish_model.h) in tests/finish/test_finish.cpp,
// and FinishRow in both of its forms in tests/extend/test_fused_passes.cpp.

#include <algorithm>

#include "base/arith.h"
#include "base/cpu.h"
#include "base/divide_lanes.h"

#if KV_X86
#include <immintrin.h>
#endif

#include "base/parallel.h"
#include "finish/finish.h"
#include "finish/pixel_rules.h"

namespace kv {

namespace {

uint32_t ToneEntry(uint32_t v) { return (v * 1023u) / kFullScaleU; }

// The run of level-band values whose coverage is the empty one: the entry a
// value reads grows with the value, so the run of entries of the empty
// coverage around the one a stroke of 0 reads is a run of values.
void FindEmptyRun(FinishTables* t) {
    const FinishParams& f = t->params;
    const uint32_t level = MapLevel(0, t->base, f.levelScale, false, nullptr);
    t->emptyLow = t->emptyHigh = level;
    if (!t->curve) return;
    const int32_t empty = static_cast<int32_t>(t->emptyCoverage);
    uint32_t lo = ToneEntry(level), hi = lo;
    while (lo > 0 && f.toneTable[lo - 1] == empty) --lo;
    while (hi + 1 < kToneEntries && f.toneTable[hi + 1] == empty) ++hi;
    // The smallest value that reads entry lo or beyond, the largest that reads hi or before.
    uint32_t low = (lo * kFullScaleU + 1022u) / 1023u;
    while (low > 0 && ToneEntry(low - 1) >= lo) --low;
    while (ToneEntry(low) < lo) ++low;
    uint32_t high = std::min(kFullScaleU, ((hi + 1) * kFullScaleU + 1022u) / 1023u);
    while (ToneEntry(high) > hi) --high;
    while (high < kFullScaleU && ToneEntry(high + 1) <= hi) ++high;
    t->emptyLow = low;
    t->emptyHigh = high;
}

// The last stroke value of the run from 0 whose level-band values lie within
// emptyLow .. emptyHigh. The level band is monotonic in the stroke value (each
// of its operations is, rounding included), so those values are a run, and a
// stroke of 0 is among them; a search over all 32-bit values finds its end.
uint32_t LastEmptyStroke(const FinishTables& t) {
    const uint32_t low = t.emptyLow, width = t.emptyHigh - t.emptyLow;
    auto empty = [&](uint32_t v) { return MapLevel(v, t.base, t.params.levelScale, false, nullptr) - low <= width; };
    uint32_t in = 0, out = UINT32_MAX;
    if (empty(out)) return out;
    while (out - in > 1) {
        const uint32_t mid = in + (out - in) / 2;
        (empty(mid) ? in : out) = mid;
    }
    return in;
}

}  // namespace

void PrepareFinish(FinishTables* tables, const FinishParams& f) {
    tables->params = f;
    tables->curve = f.outputExponent != 1.0;
    tables->base = f.levelBase;
    tables->emptyCoverage = MapLevel(0, tables->base, f.levelScale, tables->curve, f.toneTable);
    FindEmptyRun(tables);
    tables->emptyStrokeLast = LastEmptyStroke(*tables);
    BlendTables& blend = tables->blend;
    MakeBlendTables(&blend, f.backgroundWeight, f.backgroundBlue, f.backgroundGreen, f.backgroundRed, f.lineBlue,
                    f.lineGreen, f.lineRed, f.backgroundOpacity, f.imageMix);

    // The blended pixel of the empty coverage, one field per reference byte,
    // from BlendedPixel itself: each of its channels reads only its own byte of
    // the reference and stays within 0..255, so the fields OR back together.
    for (uint32_t v = 0; v < 256; ++v) {
        for (uint32_t c = 0; c < 4; ++c) {
            const uint32_t shift = 8 * c;
            tables->emptyField[c][v] = BlendedPixel(blend, tables->emptyCoverage, v << shift) & (255u << shift);
        }
    }
    for (uint32_t v = 0; v < 256; ++v)
        tables->emptyRedOpaque[v] = tables->emptyField[2][v] | tables->emptyField[3][255];
}

namespace {

// The definition, one pixel at a time; the AVX2 form below gives the same bits.
void FinishRowPlain(const FinishTables& tables, const uint32_t* stroke, int64_t count, uint8_t* pixels,
                    const uint32_t* reference) {
    const FinishParams& f = tables.params;
    if (f.solid) {
        const uint32_t colour = static_cast<uint32_t>(f.lineColor);
        for (int64_t i = 0; i < count; ++i) {
            const uint32_t coverage = stroke[i] == 0
                                          ? tables.emptyCoverage
                                          : MapLevel(stroke[i], tables.base, f.levelScale, tables.curve, f.toneTable);
            StorePixel(pixels, i, SolidPixel(coverage, colour, reference[i]));
        }
        return;
    }
    for (int64_t i = 0; i < count; ++i) {
        const uint32_t ref = reference[i];
        const uint32_t coverage = stroke[i] == 0
                                      ? tables.emptyCoverage
                                      : MapLevel(stroke[i], tables.base, f.levelScale, tables.curve, f.toneTable);
        uint32_t value;
        if (coverage == tables.emptyCoverage) {
            value = tables.emptyField[0][ref & 255] | tables.emptyField[1][(ref >> 8) & 255] |
                    tables.emptyField[2][(ref >> 16) & 255] | tables.emptyField[3][ref >> 24];
        } else {
            value = BlendedPixel(tables.blend, coverage, ref);
        }
        StorePixel(pixels, i, value);
    }
}

}  // namespace

#if KV_X86
namespace {

// Four pixels at a time in doubles, with the very operations of MapLevel and
// BlendedPixel lane by lane, in their order (no fused multiply-add, which
// this target does not enable and -ffp-contract=off forbids). A double is cut
// to 32 bits as the scalar conversion cuts it as long as it lies within the
// signed 32-bit range; a group with a lane beyond it goes the scalar way.
constexpr int64_t kChunk = 256;

__attribute__((target("avx2"))) inline __m256d ToDouble(__m128i u) {
    // Unsigned 32-bit values, exactly: shifted into the signed range and back.
    const __m256d shifted = _mm256_cvtepi32_pd(_mm_xor_si128(u, _mm_set1_epi32(static_cast<int>(0x80000000u))));
    return _mm256_add_pd(shifted, _mm256_set1_pd(2147483648.0));
}

// The level-band values of `count` (at most kChunk) merged stroke values,
// before the curve; with the curve too where `curve`.
__attribute__((target("avx2"))) void Coverages(const FinishTables& tables, const uint32_t* stroke, int64_t count,
                                               bool curve, uint32_t* coverage) {
    const FinishParams& f = tables.params;
    const __m256d base = _mm256_set1_pd(tables.base), full = _mm256_set1_pd(kFullScaleD);
    const __m256d scale = _mm256_set1_pd(f.levelScale), zero = _mm256_setzero_pd();
    int64_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m256d v = ToDouble(_mm_loadu_si128(reinterpret_cast<const __m128i*>(stroke + i)));
        __m256d x = _mm256_mul_pd(_mm256_mul_pd(_mm256_sub_pd(v, base), full), scale);
        x = _mm256_blendv_pd(x, zero, _mm256_cmp_pd(x, zero, _CMP_LT_OQ));
        x = _mm256_blendv_pd(x, full, _mm256_cmp_pd(x, full, _CMP_GT_OQ));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(coverage + i), _mm256_cvttpd_epi32(x));
    }
    for (; i < count; ++i) coverage[i] = MapLevel(stroke[i], tables.base, f.levelScale, false, nullptr);
    if (curve) {
        // ToneLookup eight at a time: the index (v × 1023) / 65280 by the exact
        // 32-bit division of Divide32, then one gather from the table.
        static const Divisor32 byFull = MakeDivisor32(kFullScaleU);
        const __m256i magic = _mm256_set1_epi32(static_cast<int>(byFull.magic));
        const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(byFull.shift));
        int64_t k = 0;
        for (; k + 8 <= count; k += 8) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coverage + k));
            const __m256i index = DivideEight(_mm256_mullo_epi32(v, _mm256_set1_epi32(1023)), magic, shift);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(coverage + k),
                                _mm256_i32gather_epi32(f.toneTable, index, 4));
        }
        for (; k < count; ++k) coverage[k] = static_cast<uint32_t>(ToneLookup(f.toneTable, coverage[k]));
    }
}

// BlendChannel of four pixels.
__attribute__((target("avx2"))) inline __m256d BlendFourChannel(int32_t line, const int32_t ground[4], __m256d s,
                                                                __m256d w, __m256d a) {
    const __m256d lineS = _mm256_mul_pd(_mm256_set1_pd(static_cast<double>(line)), s);
    const __m256d groundW =
        _mm256_mul_pd(_mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ground))), w);
    return _mm256_div_pd(_mm256_add_pd(lineS, groundW), a);
}

// BlendedPixel of four pixels; false, with nothing written, when a channel
// lies beyond the signed 32-bit range (or is not a number).
__attribute__((target("avx2"))) bool BlendFour(const BlendTables& blend, const uint32_t coverage[4],
                                               const uint32_t ref[4], uint32_t out[4]) {
    int32_t gB[4], gG[4], gR[4];
    for (int j = 0; j < 4; ++j) {
        gB[j] = blend.groundB[ref[j] & 255];
        gG[j] = blend.groundG[(ref[j] >> 8) & 255];
        gR[j] = blend.groundR[(ref[j] >> 16) & 255];
    }
    const __m128i refs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ref));
    const __m256d s = _mm256_div_pd(ToDouble(_mm_loadu_si128(reinterpret_cast<const __m128i*>(coverage))),
                                    _mm256_set1_pd(kFullScaleD));
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d open = _mm256_sub_pd(one, s);
    const __m256d a = _mm256_sub_pd(one, _mm256_mul_pd(open, _mm256_set1_pd(blend.clear)));
    const __m256d w = _mm256_mul_pd(open, _mm256_set1_pd(blend.t));
    const __m256d visible = _mm256_cmp_pd(a, _mm256_setzero_pd(), _CMP_GT_OQ);
    const __m256d oB = _mm256_and_pd(BlendFourChannel(blend.lineB, gB, s, w, a), visible);
    const __m256d oG = _mm256_and_pd(BlendFourChannel(blend.lineG, gG, s, w, a), visible);
    const __m256d oR = _mm256_and_pd(BlendFourChannel(blend.lineR, gR, s, w, a), visible);
    const __m256d oA = _mm256_and_pd(_mm256_mul_pd(ToDouble(_mm_srli_epi32(refs, 24)), a), visible);
    const __m128i b = _mm256_cvttpd_epi32(oB), g = _mm256_cvttpd_epi32(oG);
    const __m128i r = _mm256_cvttpd_epi32(oR), al = _mm256_cvttpd_epi32(oA);
    const __m128i beyond = _mm_set1_epi32(static_cast<int>(0x80000000u));
    const __m128i bad = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi32(b, beyond), _mm_cmpeq_epi32(g, beyond)),
                                     _mm_or_si128(_mm_cmpeq_epi32(r, beyond), _mm_cmpeq_epi32(al, beyond)));
    if (_mm_movemask_epi8(bad) != 0) return false;
    const __m128i value = _mm_or_si128(_mm_or_si128(b, _mm_slli_epi32(g, 8)),
                                       _mm_or_si128(_mm_slli_epi32(r, 16), _mm_slli_epi32(al, 24)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), value);
    return true;
}

// Whether every reference pixel of the n is opaque.
__attribute__((target("avx2"))) bool AllOpaque(const uint32_t* ref, int64_t n) {
    const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
    __m256i all = alpha;
    int64_t i = 0;
    for (; i + 8 <= n; i += 8)
        all = _mm256_and_si256(all, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ref + i)));
    bool opaque = _mm256_movemask_epi8(_mm256_cmpeq_epi32(all, alpha)) == -1;
    for (; i < n; ++i) opaque = opaque && (ref[i] >> 24) == 255;
    return opaque;
}

// Writes the pixels of empty coverage among the n, and lists the others
// (their index and stroke) for the blend; returns how many it listed. With
// every reference opaque, the red byte's field carries the alpha's: three
// lookups a pixel instead of four.
template <bool kOpaque>
__attribute__((target("avx2"))) int64_t WriteEmpty(const FinishTables& tables, const uint32_t* st, const uint32_t* ref,
                                                   int64_t n, uint8_t* px, int32_t* lined, uint32_t* lineStroke) {
    const uint32_t emptyLast = tables.emptyStrokeLast;
    const uint32_t* red = kOpaque ? tables.emptyRedOpaque : tables.emptyField[2];
    int64_t m = 0;
    for (int64_t i = 0; i < n; ++i) {
        if (st[i] <= emptyLast) {
            const uint32_t r = ref[i];
            uint32_t value =
                tables.emptyField[0][r & 255] | tables.emptyField[1][(r >> 8) & 255] | red[(r >> 16) & 255];
            if (!kOpaque) value |= tables.emptyField[3][r >> 24];
            StorePixel(px, i, value);
        } else {
            lined[m] = static_cast<int32_t>(i);
            lineStroke[m++] = st[i];
        }
    }
    return m;
}

__attribute__((target("avx2"))) void FinishRowWide(const FinishTables& tables, const uint32_t* stroke, int64_t count,
                                                   uint8_t* pixels, const uint32_t* reference) {
    const FinishParams& f = tables.params;
    uint32_t coverage[kChunk];
    int32_t lined[kChunk];        // the pixels of a chunk whose coverage is not the empty one
    uint32_t lineStroke[kChunk];  // and their strokes
    for (int64_t c0 = 0; c0 < count; c0 += kChunk) {
        const int64_t n = std::min(kChunk, count - c0);
        const uint32_t* st = stroke + c0;
        const uint32_t* ref = reference + c0;
        uint8_t* px = pixels + 4 * c0;
        if (f.solid) {
            Coverages(tables, st, n, tables.curve, coverage);
            const uint32_t colour = static_cast<uint32_t>(f.lineColor);
            for (int64_t i = 0; i < n; ++i) StorePixel(px, i, SolidPixel(coverage[i], colour, ref[i]));
            continue;
        }
        // Sorted by stroke values, so that only the pixels with a line work
        // out their level band and read the curve (below).
        const int64_t m = AllOpaque(ref, n) ? WriteEmpty<true>(tables, st, ref, n, px, lined, lineStroke)
                                            : WriteEmpty<false>(tables, st, ref, n, px, lined, lineStroke);
        Coverages(tables, lineStroke, m, false, coverage);
        if (tables.curve) {
            for (int64_t k = 0; k < m; ++k) coverage[k] = static_cast<uint32_t>(ToneLookup(f.toneTable, coverage[k]));
        }
        int64_t k = 0;
        for (; k + 4 <= m; k += 4) {
            uint32_t rf[4], out[4];
            for (int j = 0; j < 4; ++j) rf[j] = ref[lined[k + j]];
            if (BlendFour(tables.blend, coverage + k, rf, out)) {
                for (int j = 0; j < 4; ++j) StorePixel(px, lined[k + j], out[j]);
            } else {
                for (int j = 0; j < 4; ++j)
                    StorePixel(px, lined[k + j], BlendedPixel(tables.blend, coverage[k + j], rf[j]));
            }
        }
        for (; k < m; ++k) StorePixel(px, lined[k], BlendedPixel(tables.blend, coverage[k], ref[lined[k]]));
    }
}

}  // namespace
#endif

void FinishRow(const FinishTables& tables, const uint32_t* stroke, int64_t count, uint8_t* pixels,
               const uint32_t* reference) {
#if KV_X86
    if (UseWideVectors()) {
        FinishRowWide(tables, stroke, count, pixels, reference);
        return;
    }
#endif
    FinishRowPlain(tables, stroke, count, pixels, reference);
}

void FinishDrawing(const FinishTables& tables, const uint32_t* strokePlane, int32_t width, int32_t height,
                   uint8_t* pixels, const uint32_t* reference) {
    if (height <= 0 || width <= 0) return;
    const int64_t n = static_cast<int64_t>(width) * height;
    constexpr int64_t kSpan = 4096;
    const int64_t spans = (n + kSpan - 1) / kSpan;
    KV_PARALLEL_FOR
    for (int64_t k = 0; k < spans; ++k) {
        const int64_t begin = k * kSpan;
        FinishRow(tables, strokePlane + begin, std::min(kSpan, n - begin), pixels + 4 * begin, reference + begin);
    }
}

}  // namespace kv
