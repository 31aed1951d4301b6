// Checked bit for bit against kv::model::Extend (tests/support/models/extend_model.h)
// in tests/extend/test_extend.cpp.

#include <algorithm>

#include "base/parallel.h"
#include "extend/extend.h"

namespace kv {

// Columns per band of the vertical running sums: each band is swept down the
// image row by row, so memory is read in rows rather than down columns.
constexpr int32_t kColumnBand = 64;

namespace {

// The window x − r .. x + r, clipped to the row, is the running sum at its last cell less the one
// just before its first. The divisor is not clipped with it, so cells beyond the edge count as
// zeros: with width 10, r = 2 and x = 1, rowSums[3] covers four cells but is divided by 5.
inline uint32_t HorizontalMean(const uint32_t* rowSums, const PassRadii& radii, int32_t width, int64_t x, int64_t p) {
    const int32_t r = RadiusAt(radii, p);
    const int64_t hi = MinSum(static_cast<int32_t>(x), r, width - 1);
    const int64_t lo = x - r - 1;
    uint32_t sum = rowSums[hi];
    // A negative `lo` means the window starts at the row's first cell, so nothing precedes it.
    // Unsigned wrapping in the running sums cancels here as long as the window's own sum fits 32
    // bits.
    if (lo >= 0) sum -= rowSums[lo];
    return Divide(sum, DivisorAt(radii, p));
}

// Rounds up, so a partial last band counts: width 65 gives 2. Widening first keeps the addition
// from overflowing.
int64_t ColumnBands(int32_t width) { return (int64_t{width} + kColumnBand - 1) / kColumnBand; }

// Leaves in scratch[y·w + x] the sum of column x over rows 0..y. Rows must go top down, since each
// adds to the finished row above. Row 0 is written unconditionally, so callers rule out an empty
// image first.
template <typename Cells>
void ColumnBandSums(Cells plane, uint32_t* scratch, int32_t width, int32_t height, int64_t band) {
    const int64_t w = width;
    // The last band may be narrower: at width 100, band 1 covers columns 64 to 99.
    const int64_t x0 = band * kColumnBand, x1 = std::min<int64_t>(width, x0 + kColumnBand);
    for (int64_t x = x0; x < x1; ++x) scratch[x] = plane[x];
    for (int64_t y = 1; y < height; ++y) {
        const uint32_t* above = scratch + (y - 1) * w;
        uint32_t* row = scratch + y * w;
        const int64_t d = y * w;
        for (int64_t x = x0; x < x1; ++x) row[x] = above[x] + plane[d + x];
    }
}

template <typename Cells>
void ColumnRunningSums(Cells plane, uint32_t* scratch, int32_t width, int32_t height) {
    const int64_t bands = ColumnBands(width);
    // Bands read and write only their own columns of `scratch`, so they need no ordering among
    // themselves.
    KV_PARALLEL_FOR
    for (int64_t band = 0; band < bands; ++band) ColumnBandSums(plane, scratch, width, height, band);
}

// `s` points at the output row itself, while `plane` is indexed over the whole image, so `y`
// offsets only the reads. Cells 3, 1, 2 become 3, 4, 6.
template <typename Cells>
void RowRunningSums(Cells plane, uint32_t* s, int32_t width, int64_t y) {
    const int64_t d = y * width;
    uint32_t run = 0;
    for (int32_t x = 0; x < width; ++x) s[x] = run += plane[d + x];
}

// Takes no merge mode because the means overwrite `stroke`: this pass has to run before those that
// merge, or their results are lost.
template <typename Cells>
void Vertical(Cells plane, uint32_t* scratch, uint32_t* stroke, int32_t lineLength, int32_t width, int32_t height,
              const int32_t* mapWeights) {
    if (width < 1 || height < 1) return;
    PassRadii radii;
    PreparePassRadii(&radii, lineLength, mapWeights);
    // Must finish for the whole image before any mean is taken, as a window reaches up to r rows
    // below its pixel.
    ColumnRunningSums(plane, scratch, width, height);
    KV_PARALLEL_FOR
    for (int32_t y = 0; y < height; ++y)
        VerticalMeans(scratch, radii, width, height, y, 0, width, stroke + y * int64_t{width});
}

// Merges into what `stroke` already holds, so that plane must be filled beforehand.
template <typename Cells>
void Horizontal(Cells plane, uint32_t* scratch, uint32_t* stroke, int32_t lineLength, int32_t mergeMode, int32_t width,
                int32_t height, const int32_t* mapWeights) {
    if (width < 1 || height < 1) return;
    PassRadii radii;
    PreparePassRadii(&radii, lineLength, mapWeights);
    const int64_t w = width;

    // Each row is independent: its running sums and its means in one sweep.
    KV_PARALLEL_FOR
    for (int32_t y = 0; y < height; ++y) {
        uint32_t* s = scratch + y * w;
        uint32_t* out = stroke + y * w;
        RowRunningSums(plane, s, width, y);
        for (int32_t x = 0; x < width; ++x) {
            const int64_t p = y * w + x;
            out[x] = MergeStroke(out[x], HorizontalMean(s, radii, width, x, p), mergeMode);
        }
    }
}

}  // namespace

// Needs `sums` complete down to row min(y + r, height − 1). With height 10, r = 3 and y = 8, row 9
// less row 4 leaves rows 5 to 9, divided by 7.
void VerticalMeans(const uint32_t* sums, const PassRadii& radii, int32_t width, int32_t height, int64_t y, int64_t xa,
                   int64_t xb, uint32_t* means) {
    const int64_t w = width;
    for (int64_t x = xa; x < xb; ++x) {
        const int64_t p = y * w + x;
        const int32_t r = RadiusAt(radii, p);
        const int64_t hi = MinSum(static_cast<int32_t>(y), r, height - 1);
        const int64_t lo = y - r - 1;
        uint32_t sum = sums[hi * w + x];
        if (lo >= 0) sum -= sums[lo * w + x];
        means[x - xa] = Divide(sum, DivisorAt(radii, p));
    }
}

void ColumnSums(CodedCells cells, uint32_t* sums, int32_t width, int32_t height) {
    if (width >= 1 && height >= 1) ColumnRunningSums(cells, sums, width, height);
}

// Zero bands for an empty image keeps a loop over them from reaching ColumnSumBand, which makes no
// check of its own.
int64_t ColumnSumBands(int32_t width, int32_t height) { return width < 1 || height < 1 ? 0 : ColumnBands(width); }
void ColumnSumBand(CodedCells cells, uint32_t* sums, int32_t width, int32_t height, int64_t band) {
    ColumnBandSums(cells, sums, width, height, band);
}

// Rows per band of the row sums when the bands of every pass share one loop.
constexpr int64_t kRowBand = 16;
// Height 40 gives 3 bands, the last holding rows 32 to 39.
int64_t RowSumBands(int32_t width, int32_t height) {
    return width < 1 || height < 1 ? 0 : (int64_t{height} + kRowBand - 1) / kRowBand;
}
void RowSumBand(CodedCells cells, uint32_t* sums, int32_t width, int32_t height, int64_t band) {
    const int64_t y1 = std::min<int64_t>(height, (band + 1) * kRowBand);
    for (int64_t y = band * kRowBand; y < y1; ++y) RowRunningSums(cells, sums + y * width, width, y);
}

// Gives the same sums as running every RowSumBand, but with its own parallel loop over single
// rows.
void RowSums(CodedCells cells, uint32_t* sums, int32_t width, int32_t height) {
    if (width < 1 || height < 1) return;
    KV_PARALLEL_FOR
    for (int32_t y = 0; y < height; ++y) RowRunningSums(cells, sums + y * int64_t{width}, width, y);
}

// Reads only row y of `sums`, so it can run as soon as that row is summed. The map is still looked
// up by the pixel's index in the whole image.
void HorizontalMeans(const uint32_t* sums, const PassRadii& radii, int32_t width, int64_t y, int64_t xa, int64_t xb,
                     uint32_t* means) {
    const uint32_t* s = sums + y * width;
    for (int64_t x = xa; x < xb; ++x) means[x - xa] = HorizontalMean(s, radii, width, x, y * width + x);
}

void ExtendVertical(const uint32_t* plane, uint32_t* scratch, uint32_t* stroke, int32_t lineLength, int32_t width,
                    int32_t height, const int32_t* mapWeights) {
    Vertical(PlaneCells{plane}, scratch, stroke, lineLength, width, height, mapWeights);
}
// Decodes each cell as the sums read it, so no separate direction plane has to be built.
void ExtendVertical(CodedCells cells, uint32_t* scratch, uint32_t* stroke, int32_t lineLength, int32_t width,
                    int32_t height, const int32_t* mapWeights) {
    Vertical(cells, scratch, stroke, lineLength, width, height, mapWeights);
}

void ExtendHorizontal(const uint32_t* plane, uint32_t* scratch, uint32_t* stroke, int32_t lineLength, int32_t mergeMode,
                      int32_t width, int32_t height, const int32_t* mapWeights) {
    Horizontal(PlaneCells{plane}, scratch, stroke, lineLength, mergeMode, width, height, mapWeights);
}
void ExtendHorizontal(CodedCells cells, uint32_t* scratch, uint32_t* stroke, int32_t lineLength, int32_t mergeMode,
                      int32_t width, int32_t height, const int32_t* mapWeights) {
    Horizontal(cells, scratch, stroke, lineLength, mergeMode, width, height, mapWeights);
}

}  // namespace kv
