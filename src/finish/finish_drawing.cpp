// The tables are checked bit for bit against kv::model::ModelMapLevel, ModelSolid
// and ModelBlended (tests/support/models/finish_model.h) in tests/finish/test_finish.cpp,
// and FinishRow in both of its forms in tests/extend/test_fused_passes.cpp.

#include <algorithm>
#include <cstdint>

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

// Each channel of the blended pixel of the empty coverage as two steps of
// FitFloorAffine, over all 256 bytes of the reference: the channel's own table
// in one step where it can be, else its background value (for the alpha the
// byte itself) and then the blend of that value, else one step that is at
// most one above the table, less a bit per byte. The steps are taken only
// where they give every field exactly.
bool FitEmptySteps(FinishTables* t) {
    BlendTables open = t->blend;  // the blend over background values as they come
    for (int v = 0; v < 256; ++v) open.groundB[v] = open.groundG[v] = open.groundR[v] = v;
    const int32_t* grounds[3] = {t->blend.groundB, t->blend.groundG, t->blend.groundR};
    constexpr uint32_t kIdentity = 1u << 24;
    auto step = [](uint32_t x, uint32_t mul, uint32_t add) { return (x * mul + add) >> 24; };
    for (int c = 0; c < 4; ++c) {
        const uint32_t shift = 8 * static_cast<uint32_t>(c);
        uint32_t field[256];
        for (int v = 0; v < 256; ++v) field[v] = t->emptyField[c][v] >> shift;
        t->emptyMul[1][c] = kIdentity;
        t->emptyAdd[1][c] = 0;
        if (FitFloorAffine(field, 256, 0, &t->emptyMul[0][c], &t->emptyAdd[0][c])) continue;
        bool twoSteps = c < 3;
        uint32_t ground[256], blended[256];
        uint32_t highest = 0;
        for (int v = 0; v < 256 && twoSteps; ++v) {
            twoSteps = grounds[c][v] >= 0 && grounds[c][v] <= 255;
            ground[v] = static_cast<uint32_t>(grounds[c][v]);
            highest = std::max(highest, ground[v]);
        }
        if (twoSteps) {
            for (uint32_t g = 0; g <= highest; ++g)
                blended[g] = (BlendedPixel(open, t->emptyCoverage, g << shift) >> shift) & 255u;
            if (FitFloorAffine(ground, 256, 0, &t->emptyMul[0][c], &t->emptyAdd[0][c]) &&
                FitFloorAffine(blended, static_cast<int>(highest) + 1, 0, &t->emptyMul[1][c], &t->emptyAdd[1][c]))
                continue;
            t->emptyMul[1][c] = kIdentity;
            t->emptyAdd[1][c] = 0;
        }
        if (!FitFloorAffine(field, 256, 1, &t->emptyMul[0][c], &t->emptyAdd[0][c])) return false;
        for (uint32_t v = 0; v < 256; ++v) {
            if (step(v, t->emptyMul[0][c], t->emptyAdd[0][c]) != field[v]) t->emptyBits[c][v / 32] |= 1u << (v % 32);
        }
        t->emptyCorrected = true;
    }
    for (int c = 0; c < 4; ++c) {
        for (uint32_t v = 0; v < 256; ++v) {
            const uint32_t x = step(v, t->emptyMul[0][c], t->emptyAdd[0][c]);
            const uint32_t y =
                step(x, t->emptyMul[1][c], t->emptyAdd[1][c]) - ((t->emptyBits[c][v / 32] >> (v % 32)) & 1u);
            if (y << (8 * c) != t->emptyField[c][v]) return false;
        }
    }
    return true;
}

}  // namespace

bool FitFloorAffine(const uint32_t* f, int n, uint32_t slack, uint32_t* mul, uint32_t* add) {
    if (n < 1 || n > 256 || slack > 255) return false;
    for (int v = 0; v < n; ++v)
        if (f[v] > 255) return false;
    // v × mul + add must lie in [f[v] × 2^24, (f[v] + slack + 1) × 2^24 − 1],
    // and within 32 bits, so add lies within [max(low_v − v × mul),
    // min(high_v − v × mul)]. The first bound is reached at a corner of the
    // upper hull of the points (v, low_v), the second at one of the lower
    // hull of (v, high_v); the width of that range is concave in mul, so a
    // search halving the range of mul finds the one that gives it the most
    // room, and whether any does.
    constexpr int64_t kUnit = int64_t{1} << 24;
    auto low = [&](int v) { return int64_t{f[v]} * kUnit; };
    auto high = [&](int v) { return std::min((int64_t{f[v]} + slack + 1) * kUnit - 1, INT64_C(0xFFFFFFFF)); };
    int upper[256], lower[256];
    int nu = 0, nl = 0;
    for (int v = 0; v < n; ++v) {
        while (nu >= 2) {
            const int a = upper[nu - 2], b = upper[nu - 1];
            if ((b - a) * (low(v) - low(a)) - (low(b) - low(a)) * (v - a) < 0) break;
            --nu;
        }
        upper[nu++] = v;
        while (nl >= 2) {
            const int a = lower[nl - 2], b = lower[nl - 1];
            if ((b - a) * (high(v) - high(a)) - (high(b) - high(a)) * (v - a) > 0) break;
            --nl;
        }
        lower[nl++] = v;
    }
    // The lowest add that mul m allows, and the room above it (negative
    // where there is none).
    struct Room {
        int64_t least, room;
    };
    auto roomAt = [&](int64_t m) {
        int64_t most = INT64_MIN, fewest = INT64_MAX;
        for (int k = 0; k < nu; ++k) most = std::max(most, low(upper[k]) - upper[k] * m);
        for (int k = 0; k < nl; ++k) fewest = std::min(fewest, high(lower[k]) - lower[k] * m);
        return Room{most, fewest - most};
    };
    // Beyond the slope the ends allow, no mul can serve.
    const int64_t rise = int64_t{f[n - 1]} - int64_t{f[0]}, play = int64_t{slack} + 1;
    int64_t lo = n > 1 ? std::clamp<int64_t>((rise - play) * kUnit / (n - 1), 0, kUnit) : 0;
    int64_t hi = n > 1 ? std::clamp<int64_t>((rise + play) * kUnit / (n - 1) + 1, 0, kUnit) : 0;
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (roomAt(mid + 1).room > roomAt(mid).room) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    const Room best = roomAt(lo);
    if (best.room < 0) return false;
    const int64_t a = best.least;
    for (int v = 0; v < n; ++v) {
        const int64_t sum = v * lo + a;
        if (sum < 0 || sum > INT64_C(0xFFFFFFFF) || (sum >> 24) < f[v] || (sum >> 24) > f[v] + int64_t{slack})
            return false;
    }
    *mul = static_cast<uint32_t>(lo);
    *add = static_cast<uint32_t>(a);
    return true;
}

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
    for (auto& step : tables->emptyMul)
        for (uint32_t& m : step) m = 0;
    for (auto& step : tables->emptyAdd)
        for (uint32_t& a : step) a = 0;
    for (auto& bits : tables->emptyBits)
        for (uint32_t& b : bits) b = 0;
    tables->emptyCorrected = false;
    // The solid mode finishes every pixel by its coverage and reads none of these.
    tables->emptyByArithmetic = !f.solid && FitEmptySteps(tables);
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

// Writes the pixels of empty coverage among pixels from .. n − 1, and lists
// the others (their index and stroke) for the blend after the m listed
// already; returns how many are listed then. With every reference opaque, the
// red byte's field carries the alpha's: three lookups a pixel instead of four.
template <bool kOpaque>
__attribute__((target("avx2"))) int64_t WriteEmpty(const FinishTables& tables, const uint32_t* st, const uint32_t* ref,
                                                   int64_t from, int64_t n, uint8_t* px, int32_t* lined,
                                                   uint32_t* lineStroke, int64_t m) {
    const uint32_t emptyLast = tables.emptyStrokeLast;
    const uint32_t* red = kOpaque ? tables.emptyRedOpaque : tables.emptyField[2];
    for (int64_t i = from; i < n; ++i) {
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

// For each mask of eight lanes, the lanes that are set, in order, and how
// many: the permutation that packs those lanes to the front.
struct LanePacks {
    uint8_t lanes[256][8];
    uint8_t count[256];
};

constexpr LanePacks MakeLanePacks() {
    LanePacks p{};
    for (int mask = 0; mask < 256; ++mask) {
        int k = 0;
        for (int j = 0; j < 8; ++j)
            if (mask & (1 << j)) p.lanes[mask][k++] = static_cast<uint8_t>(j);
        p.count[mask] = static_cast<uint8_t>(k);
    }
    return p;
}

constexpr LanePacks kLanePacks = MakeLanePacks();

// WriteEmpty by the steps of emptyMul and emptyAdd (and with kCorrected the
// bits of emptyBits), eight pixels at a time: every pixel is written as empty
// (the blend writes the others over it later), and the others are packed onto
// the lists, which need room for eight entries beyond n.
template <bool kCorrected>
__attribute__((target("avx2"))) int64_t WriteEmptyByArithmetic(const FinishTables& tables, const uint32_t* st,
                                                               const uint32_t* ref, int64_t n, uint8_t* px,
                                                               int32_t* lined, uint32_t* lineStroke) {
    __m256i mul[2][4], add[2][4], bits[4];
    for (int step = 0; step < 2; ++step) {
        for (int c = 0; c < 4; ++c) {
            mul[step][c] = _mm256_set1_epi32(static_cast<int>(tables.emptyMul[step][c]));
            add[step][c] = _mm256_set1_epi32(static_cast<int>(tables.emptyAdd[step][c]));
        }
    }
    for (int c = 0; c < 4; ++c) bits[c] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tables.emptyBits[c]));
    const __m256i low5 = _mm256_set1_epi32(31), one = _mm256_set1_epi32(1);
    const __m256i last = _mm256_set1_epi32(static_cast<int>(tables.emptyStrokeLast));
    const __m256i byte = _mm256_set1_epi32(255);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    int64_t m = 0, i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ref + i));
        const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(st + i));
        __m256i value = _mm256_setzero_si256();
        for (int c = 0; c < 4; ++c) {
            const __m256i v = c == 3 ? _mm256_srli_epi32(r, 24) : _mm256_and_si256(_mm256_srli_epi32(r, 8 * c), byte);
            __m256i x = _mm256_srli_epi32(_mm256_add_epi32(_mm256_mullo_epi32(v, mul[0][c]), add[0][c]), 24);
            x = _mm256_srli_epi32(_mm256_add_epi32(_mm256_mullo_epi32(x, mul[1][c]), add[1][c]), 24);
            if (kCorrected) {
                // Bit v of the 256: word v / 32 of the eight, then its bit v % 32.
                const __m256i word = _mm256_permutevar8x32_epi32(bits[c], _mm256_srli_epi32(v, 5));
                x = _mm256_sub_epi32(x, _mm256_and_si256(_mm256_srlv_epi32(word, _mm256_and_si256(v, low5)), one));
            }
            value = _mm256_or_si256(value, _mm256_slli_epi32(x, 8 * c));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(px + 4 * i), value);
        const __m256i empty = _mm256_cmpeq_epi32(_mm256_min_epu32(s, last), s);
        const int others = ~_mm256_movemask_ps(_mm256_castsi256_ps(empty)) & 0xFF;
        const __m256i pack =
            _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(kLanePacks.lanes[others])));
        const __m256i index = _mm256_add_epi32(lanes, _mm256_set1_epi32(static_cast<int>(i)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(lined + m), _mm256_permutevar8x32_epi32(index, pack));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(lineStroke + m), _mm256_permutevar8x32_epi32(s, pack));
        m += kLanePacks.count[others];
    }
    return WriteEmpty<false>(tables, st, ref, i, n, px, lined, lineStroke, m);
}

__attribute__((target("avx2"))) void FinishRowWide(const FinishTables& tables, const uint32_t* stroke, int64_t count,
                                                   uint8_t* pixels, const uint32_t* reference) {
    const FinishParams& f = tables.params;
    uint32_t coverage[kChunk];
    int32_t lined[kChunk + 8];        // the pixels of a chunk whose coverage is not the empty one
    uint32_t lineStroke[kChunk + 8];  // and their strokes (and room for a group's packing beyond them)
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
        int64_t m = 0;
        if (tables.emptyByArithmetic) {
            m = tables.emptyCorrected ? WriteEmptyByArithmetic<true>(tables, st, ref, n, px, lined, lineStroke)
                                      : WriteEmptyByArithmetic<false>(tables, st, ref, n, px, lined, lineStroke);
        } else {
            m = AllOpaque(ref, n) ? WriteEmpty<true>(tables, st, ref, 0, n, px, lined, lineStroke, 0)
                                  : WriteEmpty<false>(tables, st, ref, 0, n, px, lined, lineStroke, 0);
        }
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
