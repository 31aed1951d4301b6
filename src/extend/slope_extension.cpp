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
    int64_t start, s1, s2, n2, n1;
    int64_t Index(int64_t a, int64_t b) const { return start + a * s1 + b * s2; }
};

inline int64_t FloorHalf(int64_t v) { return (v - (v < 0 ? 1 : 0)) / 2; }

inline void RunningSum(const Frame& f, const uint32_t* P, uint32_t* T, int64_t a, int64_t b) {
    const int64_t p = f.Index(a, b);
    if (a == 0 || b == 0) {
        T[p] = 2u * P[p];
    } else if (b == 1) {
        T[p] = P[p - f.s1 - f.s2] + P[p - f.s2] + 2u * P[p];
    } else {
        T[p] = T[p - f.s1 - 2 * f.s2] + P[p - f.s1 - f.s2] + P[p - f.s2] + 2u * P[p];
    }
}

inline uint32_t CellMean(const Frame& f, const uint32_t* P, const uint32_t* T, const PassRadii& radii,
                         int64_t a, int64_t b, int64_t p) {
    const int64_t r = RadiusAt(radii, p);
    int64_t m = r, bHi = b + r, aHi = a + r / 2;
    if (bHi >= f.n1 || aHi >= f.n2) {
        m = std::min(f.n1 - 1 - b, 2 * (f.n2 - 1 - a));
        bHi = b + m;
        aHi = a + m / 2;
    }
    uint32_t sum;
    if (m % 2 == 0) {
        sum = T[f.Index(aHi, bHi)];
    } else {
        const int64_t u = std::min(aHi + 1, f.n2 - 1);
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

}  // namespace

void ExtendSlope(const uint32_t* plane, const Orientation& orientation, int32_t radius,
                 uint32_t* stroke, uint32_t* scratch, int32_t mergeMode, const int32_t* mapWeights) {
    const Frame f{orientation.start, orientation.s1, orientation.s2, orientation.n2, orientation.n1};
    if (f.n1 < 1 || f.n2 < 1) return;
    PassRadii radii;
    PreparePassRadii(&radii, radius, mapWeights);

    // Lanes are pixel rows when positions step by one pixel (directions 4, 7);
    // otherwise positions are pixel rows (directions 5, 6).
    const bool lanesAreRows = f.s2 == 1 || f.s2 == -1;
    const int64_t cFirst = -2 * (f.n2 - 1);
    const int64_t cCount = f.n1 + 2 * (f.n2 - 1);
    const int64_t bands = (cCount + kChainBand - 1) / kChainBand;

    KV_PARALLEL_FOR_INTERLEAVED
    for (int64_t band = 0; band < bands; ++band) {
        const int64_t cLo = cFirst + band * kChainBand;
        const int64_t cHi = std::min(cLo + kChainBand, cFirst + cCount);
        if (lanesAreRows) {
            for (int64_t a = 0; a < f.n2; ++a) {
                const int64_t b0 = std::max<int64_t>(0, cLo + 2 * a);
                const int64_t b1 = std::min(f.n1, cHi + 2 * a);
                for (int64_t b = b0; b < b1; ++b) RunningSum(f, plane, scratch, a, b);
            }
        } else {
            for (int64_t b = 0; b < f.n1; ++b) {
                const int64_t a0 = std::max<int64_t>(0, FloorHalf(b - cHi) + 1);
                const int64_t a1 = std::min(f.n2, FloorHalf(b - cLo) + 1);
                for (int64_t a = a0; a < a1; ++a) RunningSum(f, plane, scratch, a, b);
            }
        }
    }

    if (lanesAreRows) {
        KV_PARALLEL_FOR
        for (int64_t a = 0; a < f.n2; ++a) {
            for (int64_t b = 0; b < f.n1; ++b) {
                const int64_t p = f.Index(a, b);
                stroke[p] = MergeStroke(stroke[p], CellMean(f, plane, scratch, radii, a, b, p), mergeMode);
            }
        }
    } else {
        KV_PARALLEL_FOR
        for (int64_t b = 0; b < f.n1; ++b) {
            for (int64_t a = 0; a < f.n2; ++a) {
                const int64_t p = f.Index(a, b);
                stroke[p] = MergeStroke(stroke[p], CellMean(f, plane, scratch, radii, a, b, p), mergeMode);
            }
        }
    }
}

}  // namespace kv
