// A deliberately naive model of line extension, for comparison with the
// running-sum passes: every mean is the direct sum over the window's cells.
// Sums are formed in 64 bits and cut to their low 32 bits, which is what a
// difference of wrapping 32-bit running sums yields.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kv::model {

constexpr uint32_t kFullU = 65280;

inline uint32_t Merge(uint32_t old, uint32_t fresh, int32_t mergeMode) {
    if (mergeMode != 1) return old > fresh ? old : fresh;
    uint32_t oldRest = (kFullU - old) >> 8;
    uint32_t freshRest = kFullU - fresh;
    uint32_t product = oldRest * freshRest;
    return kFullU - product / 255u;
}

// Per-pixel radius: a negative pass radius counts as 0; a map scales it by
// weight / 765 with a wrapping 32-bit product.
inline int32_t Radius(int32_t radius, const int32_t* weights, int64_t p) {
    if (radius < 0) radius = 0;
    if (weights == nullptr) return radius;
    uint32_t product = static_cast<uint32_t>(weights[p]) * static_cast<uint32_t>(radius);
    return static_cast<int32_t>(product / 765u);
}

// Step (dx, dy) of directions 0 to 3.
inline void AxisStep(int direction, int* dx, int* dy) {
    static const int steps[4][2] = {{0, 1}, {1, 0}, {1, 1}, {-1, 1}};
    *dx = steps[direction][0];
    *dy = steps[direction][1];
}

// Directions 0 to 3: sum of the cells (x + j dx, y + j dy), j = -r..r, inside
// the image, divided by 2r + 1.
inline uint32_t StraightMean(const uint32_t* plane, int32_t w, int32_t h, int direction, int32_t x, int32_t y,
                             int32_t r) {
    int dx, dy;
    AxisStep(direction, &dx, &dy);
    uint64_t sum = 0;
    // Only cells within the image add anything; walking just those keeps a
    // huge radius affordable without changing the sum.
    const int64_t span = std::max(w, h);
    const int64_t jLo = -std::min<int64_t>(r, span), jHi = std::min<int64_t>(r, span);
    for (int64_t j = jLo; j <= jHi; ++j) {
        const int64_t cx = x + j * dx, cy = y + j * dy;
        if (cx < 0 || cx >= w || cy < 0 || cy >= h) continue;
        sum += plane[cy * w + cx];
    }
    return static_cast<uint32_t>(sum) / (2u * static_cast<uint32_t>(r) + 1u);
}

// Lanes and positions of the slope directions 4 to 7.
struct Lanes {
    int direction;
    int32_t w, h;
    int64_t laneCount() const { return direction == 4 || direction == 7 ? h : w; }
    int64_t positionCount() const { return direction == 4 || direction == 7 ? w : h; }
    int64_t Pixel(int64_t a, int64_t b) const {
        switch (direction) {
            case 4:
                return a * w + b;  // lane y, position x
            case 5:
                return b * w + a;  // lane x, position y
            case 6:
                return b * w + (w - 1 - a);  // lane W-1-x, position y
            default:
                return a * w + (w - 1 - b);  // lane y, position W-1-x
        }
    }
    void Cell(int32_t x, int32_t y, int64_t* a, int64_t* b) const {
        switch (direction) {
            case 4:
                *a = y;
                *b = x;
                break;
            case 5:
                *a = x;
                *b = y;
                break;
            case 6:
                *a = w - 1 - x;
                *b = y;
                break;
            default:
                *a = y;
                *b = w - 1 - x;
                break;
        }
    }
};

// Directions 4 to 7: the doubled samples at (a + j/2, b + j), j = -r..r, with
// a half-lane sample counted only when both lanes are inside, except that the
// window's far end (odd r) half a lane beyond the last lane counts the last
// lane's cell twice. Halved, then divided by 2r + 1.
inline uint32_t SlopeMean(const uint32_t* plane, int32_t w, int32_t h, int direction, int32_t x, int32_t y, int32_t r) {
    const Lanes lanes{direction, w, h};
    const int64_t positions = lanes.positionCount(), laneCount = lanes.laneCount();
    int64_t a, b;
    lanes.Cell(x, y, &a, &b);
    auto P = [&](int64_t lane, int64_t pos) -> uint64_t { return plane[lanes.Pixel(lane, pos)]; };
    uint64_t sum = 0;
    const int64_t jLo = std::max<int64_t>(-static_cast<int64_t>(r), -b);
    const int64_t jHi = std::min<int64_t>(r, positions - 1 - b);
    for (int64_t j = jLo; j <= jHi; ++j) {
        const int64_t pos = b + j;
        if (j % 2 == 0) {
            const int64_t lane = a + j / 2;
            if (lane >= 0 && lane < laneCount) sum += 2 * P(lane, pos);
        } else {
            const int64_t lower = a + (j - 1) / 2, upper = lower + 1;
            if (lower >= 0 && upper < laneCount) {
                sum += P(lower, pos) + P(upper, pos);
            } else if (r % 2 == 1 && j == r && lower == laneCount - 1) {
                sum += 2 * P(lower, pos);
            }
        }
    }
    return (static_cast<uint32_t>(sum) >> 1) / (2u * static_cast<uint32_t>(r) + 1u);
}

inline uint32_t MeanAt(const uint32_t* plane, int32_t w, int32_t h, int direction, int32_t x, int32_t y, int32_t r) {
    return direction < 4 ? StraightMean(plane, w, h, direction, x, y, r) : SlopeMean(plane, w, h, direction, x, y, r);
}

// One pass of `direction` over the whole image: direction 0 stores its means,
// every other direction merges them into the stroke plane.
inline void Extend(int direction, const uint32_t* plane, uint32_t* stroke, int32_t w, int32_t h, int32_t radius,
                   int32_t mergeMode, const int32_t* weights) {
    if (w < 1 || h < 1) return;
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const int64_t p = static_cast<int64_t>(y) * w + x;
            const uint32_t mean = MeanAt(plane, w, h, direction, x, y, Radius(radius, weights, p));
            stroke[p] = direction == 0 ? mean : Merge(stroke[p], mean, mergeMode);
        }
    }
}

}  // namespace kv::model
