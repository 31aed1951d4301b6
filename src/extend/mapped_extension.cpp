// Checked bit for bit against kv::model::Extend (tests/support/models/extend_model.h)
// and the finishing models in tests/extend/test_fused_passes.cpp.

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

void PrepareMappedTables(MappedTables* tables, int32_t lineLength, int32_t diagonalRadius, int32_t slopeRadius,
                         int32_t width, int32_t height, const int32_t* mapWeights) {
    PreparePassRadii(&tables->axis, lineLength, mapWeights);
    PreparePassRadii(&tables->diagonal, diagonalRadius, mapWeights);
    for (int d = 4; d < 8; ++d)
        PrepareSlopeMeans(&tables->slope[d - 4], SlopeOrientation(d, width, height), slopeRadius, mapWeights);
    const int64_t w = width;
    // One cell step along each straight line.
    const int64_t step[4] = {w, 1, w + 1, w - 1};
    for (int d = 0; d < 8; ++d) {
        const PassRadii& radii = d < 2 ? tables->axis : (d < 4 ? tables->diagonal : tables->slope[d - 4].radii);
        int32_t longest = 0;
        for (int k = 0; k <= kMaxMapWeight; ++k) {
            const int64_t r = radii.radius[k];
            longest = std::max(longest, radii.radius[k]);
            MappedTables::Terms& t = tables->terms[d][k];
            if (d < 4) {
                t = {r * step[d], 0, 0, -(r + 1) * step[d]};
            } else {
                const SlopeWindow& win = tables->slope[d - 4].windows[k];
                t = win.even ? MappedTables::Terms{win.end, win.first, win.first, win.first}
                             : MappedTables::Terms{win.lastWhole, win.end, win.upper, win.before};
            }
        }
        tables->longest[d] = longest;
    }
}

namespace {

// The pixels [ia, ib) of row y whose windows lie inside the image for every
// radius up to R, as the terms of MappedTables assume.
void InteriorOfRow(int d, int64_t R, int64_t width, int64_t height, int64_t y, int64_t* ia, int64_t* ib) {
    int64_t xLo = 0, xHi = width - 1, yLo = 0, yHi = height - 1;  // inclusive
    switch (d) {
        case 0:
            yLo = R + 1, yHi = height - 1 - R;
            break;
        case 1:
            xLo = R + 1, xHi = width - 1 - R;
            break;
        case 2:
            xLo = yLo = R + 1, xHi = width - 1 - R, yHi = height - 1 - R;
            break;
        case 3:
            xLo = R, xHi = width - 2 - R, yLo = R + 1, yHi = height - 1 - R;
            break;
        default: {
            // Positions b in [R + 1, positions − 1 − R], lanes a in [(R + 1) / 2, lanes − 2 − R / 2].
            const bool lanesAreRows = d == 4 || d == 7;
            const int64_t positions = lanesAreRows ? width : height, lanes = lanesAreRows ? height : width;
            const int64_t bLo = R + 1, bHi = positions - 1 - R, aLo = (R + 1) / 2, aHi = lanes - 2 - R / 2;
            // Columns run with b (direction 4), with a (5), or against either (6, 7).
            const int64_t cLo = lanesAreRows ? bLo : aLo, cHi = lanesAreRows ? bHi : aHi;
            yLo = lanesAreRows ? aLo : bLo, yHi = lanesAreRows ? aHi : bHi;
            const bool mirrored = d == 6 || d == 7;
            xLo = mirrored ? width - 1 - cHi : cLo;
            xHi = mirrored ? width - 1 - cLo : cHi;
            break;
        }
    }
    if (y < yLo || y > yHi || xLo > xHi) {
        *ia = *ib = 0;
        return;
    }
    *ia = std::max<int64_t>(0, xLo);
    *ib = std::min<int64_t>(width, xHi + 1);
    if (*ia >= *ib) *ia = *ib = 0;
}

// True when the window of radius r of pixel (x, y) lies inside the image as
// the terms of MappedTables assume: its end, and the cell before its start.
inline bool WindowInside(int d, int64_t r, int64_t width, int64_t height, int64_t x, int64_t y) {
    switch (d) {
        case 0:
            return y >= r + 1 && y + r <= height - 1;
        case 1:
            return x >= r + 1 && x + r <= width - 1;
        case 2:
            return x >= r + 1 && y >= r + 1 && x + r <= width - 1 && y + r <= height - 1;
        case 3:
            return x >= r && x + r + 1 <= width - 1 && y >= r + 1 && y + r <= height - 1;
        default: {
            const bool lanesAreRows = d == 4 || d == 7;
            const int64_t column = d == 6 || d == 7 ? width - 1 - x : x;
            const int64_t a = lanesAreRows ? y : column, b = lanesAreRows ? column : y;
            const int64_t positions = lanesAreRows ? width : height, lanes = lanesAreRows ? height : width;
            return b >= r + 1 && b + r <= positions - 1 && a >= (r + 1) / 2 && a + r / 2 + 1 <= lanes - 1;
        }
    }
}

}  // namespace

void ExtendAndFinishMapped(const uint32_t* codes, uint32_t mask, int32_t mergeMode, int32_t width, int32_t height,
                           const int32_t* mapWeights, const MappedTables& tables, const FinishTables& finish,
                           uint8_t* pixels, const uint32_t* reference, uint32_t* const sums[8]) {
    if (width < 1 || height < 1) return;
    // The running sums of every enabled pass, their bands dealt out in one
    // loop, so that the short bands of one pass even out the long ones of another.
    int64_t firstBand[9];
    firstBand[0] = 0;
    for (int d = 0; d < 8; ++d) {
        int64_t bands = 0;
        if (mask & (1u << d)) {
            switch (d) {
                case 0:
                    bands = ColumnSumBands(width, height);
                    break;
                case 1:
                    bands = RowSumBands(width, height);
                    break;
                case 2:
                case 3:
                    bands = DiagonalSumBands(width, height);
                    break;
                default:
                    bands = SlopeSumBands(tables.slope[d - 4].orientation);
                    break;
            }
        }
        firstBand[d + 1] = firstBand[d] + bands;
    }
    KV_PARALLEL_FOR_INTERLEAVED
    for (int64_t item = 0; item < firstBand[8]; ++item) {
        int d = 0;
        while (item >= firstBand[d + 1]) ++d;
        const int64_t band = item - firstBand[d];
        const CodedCells cells{codes, static_cast<uint32_t>(d)};
        switch (d) {
            case 0:
                ColumnSumBand(cells, sums[0], width, height, band);
                break;
            case 1:
                RowSumBand(cells, sums[1], width, height, band);
                break;
            case 2:
                DiagonalSumBand(cells, sums[2], width, height, +1, band);
                break;
            case 3:
                DiagonalSumBand(cells, sums[3], width, height, -1, band);
                break;
            default:
                SlopeSumBand(cells, tables.slope[d - 4].orientation, sums[d], band);
                break;
        }
    }

    const int64_t spans = (int64_t{width} + kSpan - 1) / kSpan;
    KV_PARALLEL_FOR
    for (int64_t k = 0; k < height * spans; ++k) {
        const int64_t y = k / spans, xa = (k % spans) * kSpan, xb = std::min<int64_t>(width, xa + kSpan);
        const int64_t n = xb - xa;
        uint32_t stroke[kSpan], means[kSpan];
        // Merging into 0 gives the mean itself under either rule.
        for (int64_t i = 0; i < n; ++i) stroke[i] = 0;
        int32_t weight[kSpan];
        for (int64_t i = 0; i < n; ++i) weight[i] = mapWeights[y * width + xa + i];
        for (int d = 0; d < 8; ++d) {
            if (!(mask & (1u << d))) continue;
            const CodedCells cells{codes, static_cast<uint32_t>(d)};
            // Pixels whose windows lie inside the image whatever their
            // weight take their terms from the table; the rest go the long way.
            int64_t ia, ib;
            InteriorOfRow(d, tables.longest[d], width, height, y, &ia, &ib);
            ia = std::clamp(ia, xa, xb);
            ib = std::clamp(ib, ia, xb);
            auto edge = [&](int64_t from, int64_t to) {
                if (from >= to) return;
                uint32_t* out = means + (from - xa);
                switch (d) {
                    case 0:
                        VerticalMeans(sums[0], tables.axis, width, height, y, from, to, out);
                        break;
                    case 1:
                        HorizontalMeans(sums[1], tables.axis, width, y, from, to, out);
                        break;
                    case 2:
                        DiagonalMeansOfRow(sums[2], tables.diagonal, width, height, +1, y, from, to, out);
                        break;
                    case 3:
                        DiagonalMeansOfRow(sums[3], tables.diagonal, width, height, -1, y, from, to, out);
                        break;
                    default:
                        SlopeMeansOfRow(cells, tables.slope[d - 4], sums[d], width, y, from, to, out);
                        break;
                }
            };
            const uint32_t* T = sums[d];
            const MappedTables::Terms* terms = tables.terms[d];
            const PassRadii& radii = d < 2 ? tables.axis : (d < 4 ? tables.diagonal : tables.slope[d - 4].radii);
            auto fromTable = [&](int64_t x) {
                const int64_t p = y * width + x;
                const int32_t k = weight[x - xa];
                const MappedTables::Terms& t = terms[k];
                if (d < 4) {
                    means[x - xa] = Divide(T[p + t.a] - T[p + t.d], radii.divisor[k]);
                } else {
                    const uint32_t sum = T[p + t.a] + cells[p + t.b] + cells[p + t.c] - T[p + t.d];
                    means[x - xa] = Divide(sum >> 1, radii.divisor[k]);
                }
            };
            // Near the edges a pixel whose own window still lies inside
            // takes the table as well.
            auto nearEdge = [&](int64_t from, int64_t to) {
                for (int64_t x = from; x < to; ++x) {
                    if (WindowInside(d, radii.radius[weight[x - xa]], width, height, x, y)) {
                        fromTable(x);
                    } else {
                        edge(x, x + 1);
                    }
                }
            };
            nearEdge(xa, ia);
            nearEdge(ib, xb);
            for (int64_t x = ia; x < ib; ++x) fromTable(x);
            for (int64_t i = 0; i < n; ++i) stroke[i] = MergeStroke(stroke[i], means[i], mergeMode);
        }
        const int64_t p = y * width + xa;
        FinishRow(finish, stroke, n, pixels + 4 * p, reference + p);
    }
}

}  // namespace kv
