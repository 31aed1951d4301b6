// Checked bit for bit against kv::model::Strength, Scores and Choose
// (tests/support/models/extract_model.h) in tests/extract/test_extract_lines.cpp,
// and on every width of the narrow tiles in tests/draw/test_narrow_extraction.cpp.

#include <algorithm>
#include <cstring>

#include "base/arith.h"
#include "base/cpu.h"
#include "base/divide_lanes.h"

#if KV_X86
#include <immintrin.h>
#endif

#include "base/parallel.h"
#include "extract/extract.h"
#include "extract/strength_lanes.h"
#include "extract/window_scores.h"

namespace kv {

namespace {

// Rows per band of the fused stage. A band works out two rows of strength
// above and below its own, so taller bands waste less; shorter ones share the
// work out more evenly.
constexpr int32_t kBandRows = 32;

// Images narrower than this take ExtractNarrowTile.
constexpr int32_t kNarrowWidth = 32;

// Images narrower than this take ExtractColumnsTile, in bands of kChunk rows.
constexpr int32_t kColumnsWidth = 8;

// The strength rows of one tile (a band of rows × one chunk of columns), kept
// in five slots: the window of a row needs rows y − 2 .. y + 2 (clamped), at
// most five consecutive rows, so slot row % 5 never holds two of them at once.
struct StrengthRows {
    int32_t cells[5][kChunk + 4];  // columns x0 − 2 .. x0 + n + 1, clamped
    int32_t row[5];                // which row each slot holds, −1 for none
};

// Every ratio LuminanceRatio gives is a multiple of 255 up to kFullScale,
// so a pixel's strength is one of 258: entry i that of the ratio 255 × i,
// the last that of a transparent reference.
constexpr int kStrengths = kFullScale / 255 + 2;

void FillStrengthTable(int32_t* strengthOf, const int32_t* table, bool curve) {
    for (int i = 0; i + 1 < kStrengths; ++i) {
        const int32_t v = 255 * i;
        strengthOf[i] = kFullScale - (curve ? ToneLookup(table, static_cast<uint32_t>(v)) : v);
    }
    strengthOf[kStrengths - 1] = 0;
}

}  // namespace

namespace baseline {
#define KV_TARGET
#define KV_WIDE 0
#include "extract/extract_kernel.inl"
#undef KV_WIDE
#undef KV_TARGET
}  // namespace baseline

#if KV_X86
namespace wide {
#define KV_TARGET __attribute__((target("avx2")))
#define KV_WIDE 1
#include "extract/extract_kernel.inl"
#undef KV_WIDE
#undef KV_TARGET
}  // namespace wide
#endif

void ExtractLines(uint32_t* codes, const int32_t* table, int32_t cutLevel, double e, uint32_t directionMask,
                  int32_t scoreThreshold, int32_t width, int32_t height, const uint8_t* pixels,
                  const uint32_t* reference) {
    if (height <= 0 || width <= 0) return;
    const bool curve = e != 1.0;
    int32_t strengthOf[kStrengths];
    FillStrengthTable(strengthOf, table, curve);
    const int64_t chunks = (int64_t{width} + kChunk - 1) / kChunk;
    const int32_t bandRows = width < kColumnsWidth ? kChunk : kBandRows;
    const int64_t bands = (int64_t{height} + bandRows - 1) / bandRows;

    const bool wide = UseWideVectors();
    (void)wide;
    // Images narrower than kNarrowWidth take tiles of whole rows, the kernel for
    // their width in the vector form this processor runs, chosen once.
    using WholeRowsTile = void (*)(uint32_t*, const int32_t*, const int32_t*, int32_t, bool, uint32_t, int32_t, int32_t,
                                   int32_t, const uint8_t*, const uint32_t*, int32_t, int32_t);
    WholeRowsTile wholeRows = width < kColumnsWidth ? baseline::ExtractColumnsTile : baseline::ExtractNarrowTile;
#if KV_X86
    if (wide) wholeRows = width < kColumnsWidth ? wide::ExtractColumnsTile : wide::ExtractNarrowTile;
#endif
    KV_PARALLEL_FOR
    for (int64_t tile = 0; tile < bands * chunks; ++tile) {
        const int32_t y0 = static_cast<int32_t>(tile / chunks) * bandRows;
        const int32_t y1 = std::min(height, y0 + bandRows);
        const int32_t x0 = static_cast<int32_t>(tile % chunks) * kChunk;
        const int n = static_cast<int>(std::min<int64_t>(kChunk, width - x0));
        if (width < kNarrowWidth) {
            wholeRows(codes, table, strengthOf, cutLevel, curve, directionMask, scoreThreshold, width, height, pixels,
                      reference, y0, y1);
            continue;
        }
#if KV_X86
        if (wide) {
            wide::ExtractTile(codes, table, strengthOf, cutLevel, curve, directionMask, scoreThreshold, width, height,
                              pixels, reference, x0, n, y0, y1);
            continue;
        }
#endif
        baseline::ExtractTile(codes, table, strengthOf, cutLevel, curve, directionMask, scoreThreshold, width, height,
                              pixels, reference, x0, n, y0, y1);
    }
}

}  // namespace kv
