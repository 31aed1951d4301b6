// Checked bit for bit against kv::model::Extend (tests/support/models/extend_model.h)
// in tests/extend/test_extend.cpp.

#include <algorithm>

#include "base/parallel.h"
#include "extend/extend.h"

namespace kv {

// Diagonals per band of the running sums. Every diagonal depends only on
// itself, so a band is swept from the top row to the bottom with no wait for
// the other bands.
constexpr int64_t kDiagonalBand = 64;

// Running sums along the step (dx, 1), dx = +1 or −1: S[y][x] = S[y − 1][x − dx] + D[y][x].
// Diagonal k holds the pixels with x − dx·y = k; a band is kDiagonalBand of them.
static int64_t DiagonalBands(int64_t w, int64_t h) { return (w + h - 1 + kDiagonalBand - 1) / kDiagonalBand; }

template <typename Cells>
static void DiagonalBandSums(Cells plane, uint32_t* scratch, int64_t w, int64_t h, int dx, int64_t band) {
    const int64_t kFirst = dx > 0 ? -(h - 1) : 0;
    const int64_t kCount = w + h - 1;
    const int64_t kLo = kFirst + band * kDiagonalBand;
    const int64_t kHi = std::min(kLo + kDiagonalBand, kFirst + kCount);
    // Only the rows the band's diagonals cross: 0 ≤ k + dx·y < w for some k in [kLo, kHi).
    const int64_t yFrom = dx > 0 ? std::max<int64_t>(0, -(kHi - 1)) : std::max<int64_t>(0, kLo - (w - 1));
    const int64_t yTo = dx > 0 ? std::min<int64_t>(h, w - kLo) : std::min<int64_t>(h, kHi);
    for (int64_t y = yFrom; y < yTo; ++y) {
        const int64_t xa = std::max<int64_t>(0, kLo + dx * y);
        const int64_t xb = std::min<int64_t>(w, kHi + dx * y);
        if (xa >= xb) continue;
        const int64_t d = y * w;
        uint32_t* s = scratch + y * w;
        if (y == 0) {
            for (int64_t x = xa; x < xb; ++x) s[x] = plane[d + x];
            continue;
        }
        // The diagonal entering at the left (or right) edge starts afresh.
        const int64_t entry = dx > 0 ? 0 : w - 1;
        const uint32_t* above = scratch + (y - 1) * w;
        for (int64_t x = xa; x < xb; ++x) s[x] = x == entry ? plane[d + x] : above[x - dx] + plane[d + x];
    }
}

template <typename Cells>
static void DiagonalRunningSums(Cells plane, uint32_t* scratch, int32_t width, int32_t height, int dx) {
    const int64_t bands = DiagonalBands(width, height);
    KV_PARALLEL_FOR_INTERLEAVED
    for (int64_t band = 0; band < bands; ++band) DiagonalBandSums(plane, scratch, width, height, dx, band);
}

// The mean of pixel (x, y) along the step (dx, 1).
static inline uint32_t DiagonalMean(const uint32_t* scratch, const PassRadii& radii, int64_t w, int64_t h, int dx,
                                    int64_t x, int64_t y) {
    const int64_t p = y * w + x;
    const int64_t r = RadiusAt(radii, p);
    // How far the window runs forward before it leaves the image.
    const int64_t room = dx > 0 ? w - 1 - x : x;
    const int64_t m = std::min({r, room, h - 1 - y});
    uint32_t sum = scratch[(y + m) * w + x + dx * m];
    const int64_t bx = x - dx * (r + 1), by = y - r - 1;
    if (by >= 0 && bx >= 0 && bx < w) sum -= scratch[by * w + bx];
    return Divide(sum, DivisorAt(radii, p));
}

// Means along the step (dx, 1) merged into the stroke plane.
static void DiagonalMeans(uint32_t* scratch, uint32_t* stroke, const PassRadii& radii, int32_t mergeMode, int32_t width,
                          int32_t height, int dx) {
    const int64_t w = width, h = height;
    KV_PARALLEL_FOR
    for (int64_t y = 0; y < h; ++y) {
        auto mean = [&](int64_t x) {
            const int64_t p = y * w + x;
            stroke[p] = MergeStroke(stroke[p], DiagonalMean(scratch, radii, w, h, dx, x, y), mergeMode);
        };
        // Without a map every window of the image's inner part has both ends
        // inside, at fixed offsets.
        int64_t lo = w, hi = w;
        const int64_t r = radii.radius[0];
        if (radii.weights == nullptr && y >= r + 1 && y <= h - 1 - r && r + 1 < w - 1 - r) {
            lo = r + 1;  // the cell before the window lies inside on either side
            hi = w - 1 - r;
        }
        for (int64_t x = 0; x < lo; ++x) mean(x);
        if (lo < hi) {
            const int64_t end = r * w + dx * r, before = -(r + 1) * w - dx * (r + 1);
            const Divisor divisor = radii.divisor[0];
            for (int64_t x = lo; x < hi; ++x) {
                const int64_t p = y * w + x;
                const uint32_t sum = scratch[p + end] - scratch[p + before];
                stroke[p] = MergeStroke(stroke[p], Divide(sum, divisor), mergeMode);
            }
        }
        for (int64_t x = hi; x < w; ++x) mean(x);
    }
}

template <typename Cells>
static void Diagonal(Cells plane, uint32_t* scratch, uint32_t* stroke, int32_t radius, int32_t mergeMode, int32_t width,
                     int32_t height, const int32_t* mapWeights, int dx) {
    if (width < 1 || height < 1) return;
    PassRadii radii;
    PreparePassRadii(&radii, radius, mapWeights);
    DiagonalRunningSums(plane, scratch, width, height, dx);
    DiagonalMeans(scratch, stroke, radii, mergeMode, width, height, dx);
}

void DiagonalSums(CodedCells cells, uint32_t* sums, int32_t width, int32_t height, int dx) {
    if (width >= 1 && height >= 1) DiagonalRunningSums(cells, sums, width, height, dx);
}

int64_t DiagonalSumBands(int32_t width, int32_t height) {
    return width < 1 || height < 1 ? 0 : DiagonalBands(width, height);
}
void DiagonalSumBand(CodedCells cells, uint32_t* sums, int32_t width, int32_t height, int dx, int64_t band) {
    DiagonalBandSums(cells, sums, width, height, dx, band);
}

void DiagonalMeansOfRow(const uint32_t* sums, const PassRadii& radii, int32_t width, int32_t height, int dx, int64_t y,
                        int64_t xa, int64_t xb, uint32_t* means) {
    for (int64_t x = xa; x < xb; ++x) means[x - xa] = DiagonalMean(sums, radii, width, height, dx, x, y);
}

void ExtendDiagonal(const uint32_t* plane, uint32_t* scratch, uint32_t* stroke, int32_t radius, int32_t mergeMode,
                    int32_t width, int32_t height, const int32_t* mapWeights) {
    Diagonal(PlaneCells{plane}, scratch, stroke, radius, mergeMode, width, height, mapWeights, +1);
}
void ExtendDiagonal(CodedCells cells, uint32_t* scratch, uint32_t* stroke, int32_t radius, int32_t mergeMode,
                    int32_t width, int32_t height, const int32_t* mapWeights) {
    Diagonal(cells, scratch, stroke, radius, mergeMode, width, height, mapWeights, +1);
}

void ExtendAntiDiagonal(const uint32_t* plane, uint32_t* scratch, uint32_t* stroke, int32_t radius, int32_t mergeMode,
                        int32_t width, int32_t height, const int32_t* mapWeights) {
    Diagonal(PlaneCells{plane}, scratch, stroke, radius, mergeMode, width, height, mapWeights, -1);
}
void ExtendAntiDiagonal(CodedCells cells, uint32_t* scratch, uint32_t* stroke, int32_t radius, int32_t mergeMode,
                        int32_t width, int32_t height, const int32_t* mapWeights) {
    Diagonal(cells, scratch, stroke, radius, mergeMode, width, height, mapWeights, -1);
}

}  // namespace kv
