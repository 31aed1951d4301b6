#include <algorithm>

#include "base/parallel.h"
#include "extend/extend.h"

namespace kv {

// Columns per band of the vertical running sums: each band is swept down the
// image row by row, so memory is read in rows rather than down columns.
constexpr int32_t kColumnBand = 64;

namespace {

template <typename Cells>
void Vertical(Cells plane, uint32_t* scratch, uint32_t* stroke, int32_t lineLength, int32_t width,
              int32_t height, const int32_t* mapWeights) {
    if (width < 1 || height < 1) return;
    PassRadii radii;
    PreparePassRadii(&radii, lineLength, mapWeights);
    const int64_t w = width;

    const int32_t bands = (width + kColumnBand - 1) / kColumnBand;
    KV_PARALLEL_FOR
    for (int32_t band = 0; band < bands; ++band) {
        const int32_t x0 = band * kColumnBand, x1 = std::min(width, x0 + kColumnBand);
        for (int32_t x = x0; x < x1; ++x) scratch[x] = plane[x];
        for (int32_t y = 1; y < height; ++y) {
            const uint32_t* above = scratch + (y - 1) * w;
            uint32_t* row = scratch + y * w;
            const int64_t d = y * w;
            for (int32_t x = x0; x < x1; ++x) row[x] = above[x] + plane[d + x];
        }
    }

    KV_PARALLEL_FOR
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const int64_t p = y * w + x;
            const int32_t r = RadiusAt(radii, p);
            const int64_t hi = MinSum(y, r, height - 1);
            const int64_t lo = static_cast<int64_t>(y) - r - 1;
            uint32_t sum = scratch[hi * w + x];
            if (lo >= 0) sum -= scratch[lo * w + x];
            stroke[p] = Divide(sum, DivisorAt(radii, p));
        }
    }
}

template <typename Cells>
void Horizontal(Cells plane, uint32_t* scratch, uint32_t* stroke, int32_t lineLength, int32_t mergeMode,
                int32_t width, int32_t height, const int32_t* mapWeights) {
    if (width < 1 || height < 1) return;
    PassRadii radii;
    PreparePassRadii(&radii, lineLength, mapWeights);
    const int64_t w = width;

    // Each row is independent: its running sums and its means in one sweep.
    KV_PARALLEL_FOR
    for (int32_t y = 0; y < height; ++y) {
        const int64_t d = y * w;
        uint32_t* s = scratch + y * w;
        uint32_t* out = stroke + y * w;
        uint32_t run = 0;
        for (int32_t x = 0; x < width; ++x) s[x] = run += plane[d + x];
        for (int32_t x = 0; x < width; ++x) {
            const int64_t p = y * w + x;
            const int32_t r = RadiusAt(radii, p);
            const int64_t hi = MinSum(x, r, width - 1);
            const int64_t lo = static_cast<int64_t>(x) - r - 1;
            uint32_t sum = s[hi];
            if (lo >= 0) sum -= s[lo];
            out[x] = MergeStroke(out[x], Divide(sum, DivisorAt(radii, p)), mergeMode);
        }
    }
}

}  // namespace

void ExtendVertical(const uint32_t* plane, uint32_t* scratch, uint32_t* stroke, int32_t lineLength,
                    int32_t width, int32_t height, const int32_t* mapWeights) {
    Vertical(PlaneCells{plane}, scratch, stroke, lineLength, width, height, mapWeights);
}
void ExtendVertical(CodedCells cells, uint32_t* scratch, uint32_t* stroke, int32_t lineLength,
                    int32_t width, int32_t height, const int32_t* mapWeights) {
    Vertical(cells, scratch, stroke, lineLength, width, height, mapWeights);
}

void ExtendHorizontal(const uint32_t* plane, uint32_t* scratch, uint32_t* stroke, int32_t lineLength,
                      int32_t mergeMode, int32_t width, int32_t height, const int32_t* mapWeights) {
    Horizontal(PlaneCells{plane}, scratch, stroke, lineLength, mergeMode, width, height, mapWeights);
}
void ExtendHorizontal(CodedCells cells, uint32_t* scratch, uint32_t* stroke, int32_t lineLength,
                      int32_t mergeMode, int32_t width, int32_t height, const int32_t* mapWeights) {
    Horizontal(cells, scratch, stroke, lineLength, mergeMode, width, height, mapWeights);
}

}  // namespace kv
