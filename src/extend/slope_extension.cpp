// Checked bit for bit against kv::model::Extend (tests/support/models/extend_model.h)
// in tests/extend/test_extend.cpp.

#include <algorithm>

#include "base/parallel.h"
#include "extend/extend.h"

namespace kv {

// Chains per band of the running sums. The sums of cell (a, b) follow the
// chain b − 2a alone, so a band of neighbouring chains is swept from the first
// row of the image to the last without waiting for the others.
constexpr int64_t kChainBand = 64;

namespace {

// The frame of one pass. The running sums T are kept at each cell's own pixel
// index, so that every loop below walks memory in pixel rows.
struct Frame {
    int64_t start, laneStep, step, lanes, positions;
    int64_t Index(int64_t a, int64_t b) const { return start + a * laneStep + b * step; }
};

inline int64_t FloorHalf(int64_t v) { return (v - (v < 0 ? 1 : 0)) / 2; }

template <typename Cells>
inline void RunningSum(const Frame& f, Cells P, uint32_t* T, int64_t a, int64_t b) {
    const int64_t p = f.Index(a, b);
    if (a == 0 || b == 0) {
        T[p] = 2u * P[p];
    } else if (b == 1) {
        T[p] = P[p - f.laneStep - f.step] + P[p - f.step] + 2u * P[p];
    } else {
        T[p] = T[p - f.laneStep - 2 * f.step] + P[p - f.laneStep - f.step] + P[p - f.step] + 2u * P[p];
    }
}

template <typename Cells>
inline uint32_t CellMean(const Frame& f, Cells P, const uint32_t* T, const PassRadii& radii, int64_t a, int64_t b,
                         int64_t p) {
    const int64_t r = RadiusAt(radii, p);
    int64_t m = r, bHi = b + r, aHi = a + r / 2;
    if (bHi >= f.positions || aHi >= f.lanes) {
        m = std::min(f.positions - 1 - b, 2 * (f.lanes - 1 - a));
        bHi = b + m;
        aHi = a + m / 2;
    }
    uint32_t sum;
    if (m % 2 == 0) {
        sum = T[f.Index(aHi, bHi)];
    } else {
        const int64_t u = std::min(aHi + 1, f.lanes - 1);
        sum = T[f.Index(aHi, bHi - 1)] + P[f.Index(aHi, bHi)] + P[f.Index(u, bHi)];
    }
    const int64_t bLo = b - r - 1, aLo = a - (r + 1) / 2;
    if (bLo >= 0 && aLo >= 0) {
        if (r % 2 == 1) {
            sum -= T[f.Index(aLo, bLo)];
        } else {
            const int64_t first = f.Index(aLo, bLo + 1);
            sum += 2u * P[first] - T[first];
        }
    }
    return Divide(sum >> 1, DivisorAt(radii, p));
}

// Cells with lane ≥ 1 and position ≥ 2 along one pixel row, from pixel pFrom
// to pixel pTo: every term lies at a fixed offset, and no cell of the row
// depends on another, so the loop runs straight over memory.
template <typename Cells>
void InnerSums(const Frame& f, Cells P, uint32_t* T, int64_t pFrom, int64_t pTo) {
    const int64_t lo = std::min(pFrom, pTo), hi = std::max(pFrom, pTo);
    const int64_t o1 = -f.laneStep - 2 * f.step, o2 = -f.laneStep - f.step, o3 = -f.step;
    for (int64_t p = lo; p <= hi; ++p) T[p] = T[p + o1] + P[p + o2] + P[p + o3] + 2u * P[p];
}

// The cells of one pixel row whose window, with the one radius r of a pass
// without a map, lies wholly inside the frame without clipping, and whose last
// half-lane point has both of its lanes inside: [lo, hi) of the inner index.
struct InteriorBounds {
    int64_t outerMin, outerMax, lo, hi;  // rows outerMin..outerMax have cells [lo, hi)
};
InteriorBounds InteriorRange(const Frame& f, int64_t r, bool lanesAreRows) {
    const int64_t bMin = r + 1, bMax = f.positions - 1 - r;        // bLo ≥ 0, bHi ≤ positions − 1
    const int64_t aMin = (r + 1) / 2, aMax = f.lanes - 2 - r / 2;  // aLo ≥ 0, aHi + 1 ≤ lanes − 1
    const int64_t oMin = lanesAreRows ? aMin : bMin, oMax = lanesAreRows ? aMax : bMax;
    const int64_t iMin = lanesAreRows ? bMin : aMin, iMax = lanesAreRows ? bMax : aMax;
    // No row has interior cells when the inner range is empty.
    if (iMin > iMax) return InteriorBounds{0, -1, 0, 0};
    return InteriorBounds{oMin, oMax, iMin, iMax + 1};
}

// Where the terms of an interior cell's window lie, as offsets from the cell's
// own pixel, for one radius r. Even r: the window ends on a whole-lane cell and
// starts on one; odd r: it ends half a lane across and starts after a
// whole-lane cell.
using Window = SlopeWindow;

Window MakeWindow(const Frame& f, int64_t r) {
    const int64_t half = r / 2;
    Window w;
    w.even = r % 2 == 0;
    w.end = half * f.laneStep + r * f.step;                     // (a + r/2, b + r)
    w.first = -half * f.laneStep - r * f.step;                  // (a − r/2, b − r)
    w.lastWhole = half * f.laneStep + (r - 1) * f.step;         // (a + r/2, b + r − 1)
    w.upper = (half + 1) * f.laneStep + r * f.step;             // (a + r/2 + 1, b + r)
    w.before = -((r + 1) / 2) * f.laneStep - (r + 1) * f.step;  // (a − (r + 1)/2, b − r − 1)
    return w;
}

// True when cell (a, b) with radius r lies in the interior of the frame: no
// clipping, the cell before the window inside, and the last half-lane point
// with both of its lanes inside.
inline bool Interior(const Frame& f, int64_t r, int64_t a, int64_t b) {
    return b >= r + 1 && b + r <= f.positions - 1 && a >= (r + 1) / 2 && a + r / 2 + 1 <= f.lanes - 1;
}

template <typename Cells>
inline uint32_t InteriorSum(const Window& w, Cells P, const uint32_t* T, int64_t p) {
    return w.even ? T[p + w.end] + 2u * P[p + w.first] - T[p + w.first]
                  : T[p + w.lastWhole] + P[p + w.end] + P[p + w.upper] - T[p + w.before];
}

// Means of `count` interior cells of one radius starting at pixel p0, the next
// cell `step` pixels on (±1).
template <typename Cells>
void InteriorMeans(const Window& w, Cells P, const uint32_t* T, uint32_t* stroke, Divisor divisor, int32_t mergeMode,
                   int64_t p0, int64_t count, int64_t step) {
    for (int64_t k = 0; k < count; ++k) {
        const int64_t p = p0 + k * step;
        stroke[p] = MergeStroke(stroke[p], Divide(InteriorSum(w, P, T, p) >> 1, divisor), mergeMode);
    }
}

// Running sums of one pass, in bands of kChainBand neighbouring chains.
int64_t ChainBands(const Frame& f) { return (f.positions + 2 * (f.lanes - 1) + kChainBand - 1) / kChainBand; }

template <typename Cells>
void SlopeBandSums(Cells plane, const Frame& f, uint32_t* scratch, int64_t band) {
    // Lanes are pixel rows when positions step by one pixel (directions 4, 7);
    // otherwise positions are pixel rows (directions 5, 6). Either order of
    // the loops gives the same sums.
    const bool lanesAreRows = f.step == 1 || f.step == -1;
    const int64_t cFirst = -2 * (f.lanes - 1);
    const int64_t cCount = f.positions + 2 * (f.lanes - 1);
    const int64_t cLo = cFirst + band * kChainBand;
    const int64_t cHi = std::min(cLo + kChainBand, cFirst + cCount);
    if (lanesAreRows) {
        // Only the lanes the band's chains cross: cLo + 2a < positions and cHi + 2a > 0.
        const int64_t aFrom = std::max<int64_t>(0, FloorHalf(-cHi) + 1);
        const int64_t aTo = std::min(f.lanes, FloorHalf(f.positions - cLo - 1) + 1);
        for (int64_t a = aFrom; a < aTo; ++a) {
            const int64_t b0 = std::max<int64_t>(0, cLo + 2 * a);
            const int64_t b1 = std::min(f.positions, cHi + 2 * a);
            const int64_t bInner = a == 0 ? b1 : std::max(b0, std::min<int64_t>(2, b1));
            for (int64_t b = b0; b < bInner; ++b) RunningSum(f, plane, scratch, a, b);
            if (bInner < b1) InnerSums(f, plane, scratch, f.Index(a, bInner), f.Index(a, b1 - 1));
        }
    } else {
        // Only the positions where the band's chains have a lane:
        // a0 < a1 needs b − cLo ≥ 0 and b − cHi < 2 (lanes − 1).
        const int64_t bFrom = std::max<int64_t>(0, cLo);
        const int64_t bTo = std::min(f.positions, cHi + 2 * (f.lanes - 1));
        for (int64_t b = bFrom; b < bTo; ++b) {
            const int64_t a0 = std::max<int64_t>(0, FloorHalf(b - cHi) + 1);
            const int64_t a1 = std::min(f.lanes, FloorHalf(b - cLo) + 1);
            const int64_t aInner = b < 2 ? a1 : std::max(a0, std::min<int64_t>(1, a1));
            for (int64_t a = a0; a < aInner; ++a) RunningSum(f, plane, scratch, a, b);
            if (aInner < a1) InnerSums(f, plane, scratch, f.Index(aInner, b), f.Index(a1 - 1, b));
        }
    }
}

template <typename Cells>
void SlopeRunningSums(Cells plane, const Frame& f, uint32_t* scratch) {
    const int64_t bands = ChainBands(f);
    KV_PARALLEL_FOR_INTERLEAVED
    for (int64_t band = 0; band < bands; ++band) SlopeBandSums(plane, f, scratch, band);
}

// Lane and position of the pixel (x, y). Lanes are pixel rows when a position
// steps one pixel and a lane a whole row (directions 4 and 7); on an image one
// pixel wide both steps are one pixel, and only the row step tells them apart.
inline void CellOf(const Frame& f, int64_t x, int64_t y, int64_t* a, int64_t* b) {
    const bool lanesAreRows =
        (f.step == 1 || f.step == -1) && (f.laneStep == f.positions || f.laneStep == -f.positions);
    if (lanesAreRows) {
        *a = y;
        *b = f.step > 0 ? x - f.start : f.start - x;
    } else {
        *b = y;
        *a = f.laneStep > 0 ? x - f.start : f.start - x;
    }
}

template <typename Cells>
void Slope(Cells plane, const Orientation& orientation, int32_t radius, uint32_t* stroke, uint32_t* scratch,
           int32_t mergeMode, const int32_t* mapWeights) {
    const Frame f{orientation.start, orientation.laneStep, orientation.step, orientation.lanes, orientation.positions};
    if (f.positions < 1 || f.lanes < 1) return;
    PassRadii radii;
    PreparePassRadii(&radii, radius, mapWeights);

    SlopeRunningSums(plane, f, scratch);
    const bool lanesAreRows = f.step == 1 || f.step == -1;

    // Means row by row of the image: the outer loop runs over pixel rows, the
    // inner over the cells of one row.
    const int64_t outerCount = lanesAreRows ? f.lanes : f.positions;
    const int64_t innerCount = lanesAreRows ? f.positions : f.lanes;
    // With a map the radius, and so the window, depends on the weight alone.
    static_assert(kMaxMapWeight + 1 <= 1024, "one window per weight");
    Window windows[kMaxMapWeight + 1];
    const int windowCount = mapWeights == nullptr ? 1 : kMaxMapWeight + 1;
    for (int k = 0; k < windowCount; ++k) windows[k] = MakeWindow(f, radii.radius[k]);

    // The same for every row: worked out once.
    const InteriorBounds interior = InteriorRange(f, radii.radius[0], lanesAreRows);
    KV_PARALLEL_FOR
    for (int64_t outer = 0; outer < outerCount; ++outer) {
        auto cell = [&](int64_t inner) {
            const int64_t a = lanesAreRows ? outer : inner;
            const int64_t b = lanesAreRows ? inner : outer;
            const int64_t p = f.Index(a, b);
            uint32_t mean;
            const int32_t weight = mapWeights == nullptr ? 0 : mapWeights[p];
            if (mapWeights != nullptr && Interior(f, radii.radius[weight], a, b)) {
                mean = Divide(InteriorSum(windows[weight], plane, scratch, p) >> 1, radii.divisor[weight]);
            } else {
                mean = CellMean(f, plane, scratch, radii, a, b, p);
            }
            stroke[p] = MergeStroke(stroke[p], mean, mergeMode);
        };
        int64_t lo = innerCount, hi = innerCount;  // without a map, cells [lo, hi) are interior
        if (mapWeights == nullptr && outer >= interior.outerMin && outer <= interior.outerMax) {
            lo = interior.lo;
            hi = interior.hi;
        }
        for (int64_t inner = 0; inner < lo; ++inner) cell(inner);
        if (lo < hi) {
            const int64_t a = lanesAreRows ? outer : lo, b = lanesAreRows ? lo : outer;
            InteriorMeans(windows[0], plane, scratch, stroke, radii.divisor[0], mergeMode, f.Index(a, b), hi - lo,
                          lanesAreRows ? f.step : f.laneStep);
        }
        for (int64_t inner = hi; inner < innerCount; ++inner) cell(inner);
    }
}

}  // namespace

void PrepareSlopeWindows(SlopeMeansTables* tables) {
    const Orientation& o = tables->orientation;
    const Frame f{o.start, o.laneStep, o.step, o.lanes, o.positions};
    const int windowCount = tables->radii.weights == nullptr ? 1 : kMaxMapWeight + 1;
    for (int k = 0; k < windowCount; ++k) tables->windows[k] = MakeWindow(f, tables->radii.radius[k]);
}

void SlopeSums(CodedCells cells, const Orientation& o, uint32_t* sums) {
    const Frame f{o.start, o.laneStep, o.step, o.lanes, o.positions};
    if (f.positions >= 1 && f.lanes >= 1) SlopeRunningSums(cells, f, sums);
}

int64_t SlopeSumBands(const Orientation& o) {
    const Frame f{o.start, o.laneStep, o.step, o.lanes, o.positions};
    return f.positions < 1 || f.lanes < 1 ? 0 : ChainBands(f);
}
void SlopeSumBand(CodedCells cells, const Orientation& o, uint32_t* sums, int64_t band) {
    SlopeBandSums(cells, Frame{o.start, o.laneStep, o.step, o.lanes, o.positions}, sums, band);
}

void SlopeMeansOfRow(CodedCells cells, const SlopeMeansTables& tables, const uint32_t* sums, int32_t width, int64_t y,
                     int64_t xa, int64_t xb, uint32_t* means) {
    const Orientation& o = tables.orientation;
    const Frame f{o.start, o.laneStep, o.step, o.lanes, o.positions};
    const PassRadii& radii = tables.radii;
    for (int64_t x = xa; x < xb; ++x) {
        const int64_t p = y * width + x;
        int64_t a, b;
        CellOf(f, x, y, &a, &b);
        const int32_t weight = radii.weights == nullptr ? 0 : radii.weights[p];
        means[x - xa] = Interior(f, radii.radius[weight], a, b)
                            ? Divide(InteriorSum(tables.windows[weight], cells, sums, p) >> 1, radii.divisor[weight])
                            : CellMean(f, cells, sums, radii, a, b, p);
    }
}

void ExtendSlope(const uint32_t* plane, const Orientation& orientation, int32_t radius, uint32_t* stroke,
                 uint32_t* scratch, int32_t mergeMode, const int32_t* mapWeights) {
    Slope(PlaneCells{plane}, orientation, radius, stroke, scratch, mergeMode, mapWeights);
}
void ExtendSlope(CodedCells cells, const Orientation& orientation, int32_t radius, uint32_t* stroke, uint32_t* scratch,
                 int32_t mergeMode, const int32_t* mapWeights) {
    Slope(cells, orientation, radius, stroke, scratch, mergeMode, mapWeights);
}

}  // namespace kv
