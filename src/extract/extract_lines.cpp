#include <algorithm>
#include <cstring>

#include "base/parallel.h"
#include "extract/extract.h"
#include "extract/window_scores.h"

namespace kv {

namespace {

// Rows per band of the fused stage. A band works out two rows of strength
// above and below its own, so taller bands waste less; shorter ones share the
// work out more evenly.
constexpr int32_t kBandRows = 32;

// The strength rows of one tile (a band of rows × one chunk of columns), kept
// in five slots: the window of a row needs rows y − 2 .. y + 2 (clamped), at
// most five consecutive rows, so slot row % 5 never holds two of them at once.
struct StrengthRows {
    int32_t cells[5][kChunk + 4];  // columns x0 − 2 .. x0 + n + 1, clamped
    int32_t row[5];                // which row each slot holds, −1 for none
};

void FillStrengthRow(int32_t* out, const uint8_t* pixels, const uint32_t* reference, int32_t cutLevel,
                     bool curve, const int32_t* table, int32_t width, int32_t y, int32_t x0, int n) {
    const int64_t rowStart = static_cast<int64_t>(y) * width;
    const int32_t xa = std::max(x0 - 2, 0), xb = std::min(x0 + n + 2, width);
    const int m = xb - xa;
    uint32_t given[kChunk + 4];
    std::memcpy(given, pixels + 4 * (rowStart + xa), 4 * static_cast<size_t>(m));  // need not be aligned
    const uint32_t* ref = reference + rowStart + xa;
    int32_t* o = out + (xa - (x0 - 2));
    // The strength rule of PixelStrength, in steps that vectorise. Both
    // luminances lie below 2^24, so the double quotient truncates to exactly
    // the integer one.
    for (int k = 0; k < m; ++k) {
        const uint32_t r = ref[k], p = given[k];
        const int32_t yg = 29 * static_cast<int32_t>(p & 255) + 150 * static_cast<int32_t>((p >> 8) & 255) +
                           77 * static_cast<int32_t>((p >> 16) & 255);
        const int32_t yr256 = 7424 * static_cast<int32_t>(r & 255) + 38400 * static_cast<int32_t>((r >> 8) & 255) +
                              19712 * static_cast<int32_t>((r >> 16) & 255);
        const int32_t black = -static_cast<int32_t>(yg == 0);  // all ones for a black given pixel
        const double quotient = static_cast<double>(yr256 & ~black) / static_cast<double>(yg | (black & 1));
        int32_t v = static_cast<int32_t>(quotient) * 255;
        v = std::min(v, kFullScale);
        v = (v & ~black) | (kFullScale & black);
        v = v > cutLevel ? kFullScale : v;
        o[k] = v;
    }
    if (curve) {
        for (int k = 0; k < m; ++k) o[k] = ToneLookup(table, static_cast<uint32_t>(o[k]));
    }
    for (int k = 0; k < m; ++k) o[k] = (ref[k] >> 24) == 0 ? 0 : kFullScale - o[k];
    // Columns beyond the image repeat the border column.
    for (int32_t x = x0 - 2; x < xa; ++x) out[x - (x0 - 2)] = out[xa - (x0 - 2)];
    for (int32_t x = xb; x < x0 + n + 2; ++x) out[x - (x0 - 2)] = out[xb - 1 - (x0 - 2)];
}

}  // namespace

void ExtractLines(uint32_t* codes, const int32_t* table, int32_t cutLevel, double e,
                  uint32_t directionMask, int32_t scoreThreshold, int32_t height, int32_t width,
                  const uint8_t* pixels, const uint32_t* reference) {
    if (height <= 0 || width <= 0) return;
    const bool curve = e != 1.0;
    const int64_t chunks = (width + kChunk - 1) / kChunk;
    const int64_t bands = (height + kBandRows - 1) / kBandRows;

    KV_PARALLEL_FOR
    for (int64_t tile = 0; tile < bands * chunks; ++tile) {
        const int32_t y0 = static_cast<int32_t>(tile / chunks) * kBandRows;
        const int32_t y1 = std::min(height, y0 + kBandRows);
        const int32_t x0 = static_cast<int32_t>(tile % chunks) * kChunk;
        const int n = static_cast<int>(std::min<int64_t>(kChunk, width - x0));
        StrengthRows rows;
        for (int32_t& r : rows.row) r = -1;
        WindowChunk c;
        for (int32_t y = y0; y < y1; ++y) {
            for (int j = 0; j < 5; ++j) {
                const int32_t ry = std::min(std::max(y + j - 2, 0), height - 1);
                const int slot = ry % 5;
                if (rows.row[slot] != ry) {
                    FillStrengthRow(rows.cells[slot], pixels, reference, cutLevel, curve, table, width, ry, x0, n);
                    rows.row[slot] = ry;
                }
                c.win[j] = rows.cells[slot];
            }
            SumColumns(c, n);
            ScoreChunk(c, directionMask, scoreThreshold, n);
            uint32_t* out = codes + static_cast<int64_t>(y) * width + x0;
            for (int k = 0; k < n; ++k) out[k] = LineCode(c.chosen[k], static_cast<uint32_t>(c.value[k]));
        }
    }
}

}  // namespace kv
