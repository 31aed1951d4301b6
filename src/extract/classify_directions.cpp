#include <algorithm>

#include "base/parallel.h"
#include "extract/extract.h"

namespace kv {

// One row of the classification, column by column with running column sums.
static void ClassifyRow(uint32_t* const planes[8], const uint32_t* strengthMap, uint32_t mask,
                        int32_t threshold, int32_t height, int32_t width, int32_t y) {
    const int32_t* rows[5];
    for (int j = 0; j < 5; ++j) {
        int32_t ry = std::min(std::max(y + j - 2, 0), height - 1);
        rows[j] = reinterpret_cast<const int32_t*>(strengthMap) + static_cast<int64_t>(ry) * width;
    }
    auto column = [&](int32_t c) { return rows[0][c] + rows[1][c] + rows[2][c] + rows[3][c] + rows[4][c]; };

    const int32_t last = width - 1;
    // Sums of the window columns x − 2, x − 1, x and x + 1 (clamped).
    int32_t c0 = column(0), c1 = c0, c2 = c0, c3 = column(std::min(1, last));
    const int64_t rowStart = static_cast<int64_t>(y) * width;

    for (int32_t x = 0; x < width; ++x) {
        const int32_t c4 = column(std::min(x + 2, last));
        const int32_t t = c0 + c1 + c2 + c3 + c4;
        const int32_t xm2 = std::max(x - 2, 0), xm1 = std::max(x - 1, 0);
        const int32_t xp1 = std::min(x + 1, last), xp2 = std::min(x + 2, last);
        const int32_t* u2 = rows[0];  // j = −2
        const int32_t* u1 = rows[1];  // j = −1
        const int32_t* m0 = rows[2];  // j = 0
        const int32_t* d1 = rows[3];  // j = +1
        const int32_t* d2 = rows[4];  // j = +2
        const int32_t centre = m0[x];

        int32_t score[8];
        score[0] = 5 * c2 - t;
        score[1] = 5 * (m0[xm2] + m0[xm1] + centre + m0[xp1] + m0[xp2]) - t;
        score[2] = 5 * (u2[xm2] + u1[xm1] + centre + d1[xp1] + d2[xp2]) - t;
        score[3] = 5 * (u2[xp2] + u1[xp1] + centre + d1[xm1] + d2[xm2]) - t;
        const int32_t l4 = 2 * (u1[xm2] + centre + d1[xp2]) + u1[xm1] + m0[xm1] + m0[xp1] + d1[xp1];
        const int32_t l5 = 2 * (u2[xm1] + centre + d2[xp1]) + u1[xm1] + u1[x] + d1[x] + d1[xp1];
        const int32_t l6 = 2 * (u2[xp1] + centre + d2[xm1]) + u1[xp1] + u1[x] + d1[x] + d1[xm1];
        const int32_t l7 = 2 * (u1[xp2] + centre + d1[xm2]) + u1[xp1] + m0[xp1] + m0[xm1] + d1[xm1];
        score[4] = (5 * l4 - 2 * t) / 2;
        score[5] = (5 * l5 - 2 * t) / 2;
        score[6] = (5 * l6 - 2 * t) / 2;
        score[7] = (5 * l7 - 2 * t) / 2;

        int chosen = -1;
        int32_t best = threshold;
        for (int d = 0; d < 8; ++d) {
            if (score[d] > best && ((mask >> d) & 1u)) {
                chosen = d;
                best = score[d];
            }
        }
        for (int d = 0; d < 8; ++d) {
            if ((mask >> d) & 1u) planes[d][rowStart + x] = d == chosen ? static_cast<uint32_t>(centre) : 0u;
        }

        c0 = c1;
        c1 = c2;
        c2 = c3;
        c3 = c4;
    }
}

void ClassifyDirections(uint32_t* const directionPlanes[8], const uint32_t* strengthMap,
                        uint32_t directionMask, int32_t scoreThreshold, int32_t height,
                        int32_t width) {
    if (height <= 0 || width <= 0) return;
    KV_PARALLEL_FOR
    for (int32_t y = 0; y < height; ++y) {
        ClassifyRow(directionPlanes, strengthMap, directionMask, scoreThreshold, height, width, y);
    }
}

}  // namespace kv
