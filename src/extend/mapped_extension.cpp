#include <algorithm>

#include "base/parallel.h"
#include "extend/extend.h"
#include "finish/finish.h"

namespace kv {

// With a map every pixel has a radius of its own, so the windows cannot
// slide from pixel to pixel. Each enabled pass first forms its running sums,
// each in a block of its own; then one loop over the rows works out a row's
// means of every direction from those sums, merges them in direction order
// and finishes the row into the pixels, so that no stroke plane is stored and
// each row of sums is read while it is still in the cache of its neighbours.

namespace {

constexpr int64_t kSpan = 1024;  // pixels of a row worked out together, on the stack

}  // namespace

void PrepareMappedRules(MappedRules* rules, int32_t lineLength, int32_t diagonalRadius, int32_t slopeRadius,
                        int32_t width, int32_t height, const int32_t* mapWeights) {
    PreparePassRadii(&rules->axis, lineLength, mapWeights);
    PreparePassRadii(&rules->diagonal, diagonalRadius, mapWeights);
    for (int d = 4; d < 8; ++d)
        PrepareSlopeMeans(&rules->slope[d - 4], SlopeOrientation(d, width, height), slopeRadius, mapWeights);
}

void ExtendAndFinishMapped(const uint32_t* codes, uint32_t mask, int32_t mergeMode, int32_t width, int32_t height,
                           const MappedRules& rules, const FinishRule& finish, uint8_t* pixels,
                           const uint32_t* reference, uint32_t* const sums[8]) {
    if (width < 1 || height < 1) return;
    for (int d = 0; d < 8; ++d) {
        if (!(mask & (1u << d))) continue;
        const CodedCells cells{codes, static_cast<uint32_t>(d)};
        switch (d) {
            case 0: ColumnSums(cells, sums[0], width, height); break;
            case 1: RowSums(cells, sums[1], width, height); break;
            case 2: DiagonalSums(cells, sums[2], width, height, +1); break;
            case 3: DiagonalSums(cells, sums[3], width, height, -1); break;
            default: SlopeSums(cells, rules.slope[d - 4].orientation, sums[d]); break;
        }
    }

    const int64_t spans = (width + kSpan - 1) / kSpan;
    KV_PARALLEL_FOR
    for (int64_t k = 0; k < height * spans; ++k) {
        const int64_t y = k / spans, xa = (k % spans) * kSpan, xb = std::min<int64_t>(width, xa + kSpan);
        const int64_t n = xb - xa;
        uint32_t stroke[kSpan], means[kSpan];
        // Merging into 0 gives the mean itself under either rule.
        for (int64_t i = 0; i < n; ++i) stroke[i] = 0;
        for (int d = 0; d < 8; ++d) {
            if (!(mask & (1u << d))) continue;
            const CodedCells cells{codes, static_cast<uint32_t>(d)};
            switch (d) {
                case 0: VerticalMeans(sums[0], rules.axis, width, height, y, xa, xb, means); break;
                case 1: HorizontalMeans(sums[1], rules.axis, width, y, xa, xb, means); break;
                case 2: DiagonalMeansOfRow(sums[2], rules.diagonal, width, height, +1, y, xa, xb, means); break;
                case 3: DiagonalMeansOfRow(sums[3], rules.diagonal, width, height, -1, y, xa, xb, means); break;
                default: SlopeMeansOfRow(cells, rules.slope[d - 4], sums[d], width, y, xa, xb, means); break;
            }
            for (int64_t i = 0; i < n; ++i) stroke[i] = MergeStroke(stroke[i], means[i], mergeMode);
        }
        const int64_t p = y * width + xa;
        FinishRow(finish, stroke, n, pixels + 4 * p, reference + p);
    }
}

}  // namespace kv
