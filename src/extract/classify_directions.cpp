#include <algorithm>
#include <cstring>

#include "base/parallel.h"
#include "extract/extract.h"

namespace kv {

namespace {

// Pixels per chunk of a row: the chunk's five window rows, padded by two
// clamped columns on either side, sit on the stack so that every cell is read
// without a bounds test and the loops below vectorise.
constexpr int kChunk = 256;

struct Chunk {
    int32_t win[5][kChunk + 4];  // window rows j = −2..2, columns x0 − 2 .. x0 + n + 1
    int32_t col[kChunk + 4];     // their column sums
    int32_t chosen[kChunk];      // winning direction, or −1
    int32_t value[kChunk];       // the centre strength
};

void LoadChunk(Chunk& c, const int32_t* const rows[5], int32_t width, int32_t x0, int n) {
    for (int j = 0; j < 5; ++j) {
        const int32_t* row = rows[j];
        int32_t* w = c.win[j];
        if (x0 >= 2 && x0 + n + 2 <= width) {
            std::memcpy(w, row + x0 - 2, sizeof(int32_t) * (n + 4));
        } else {
            for (int k = 0; k < n + 4; ++k) w[k] = row[std::min(std::max(x0 - 2 + k, 0), width - 1)];
        }
    }
    // One new column sum per pixel; a chunk's first four are shared with the last.
    for (int k = 0; k < n + 4; ++k) c.col[k] = c.win[0][k] + c.win[1][k] + c.win[2][k] + c.win[3][k] + c.win[4][k];
}

void ScoreChunk(Chunk& c, uint32_t mask, int32_t threshold, int n) {
    const int32_t* u2 = c.win[0];  // row offset −2
    const int32_t* u1 = c.win[1];
    const int32_t* m0 = c.win[2];
    const int32_t* d1 = c.win[3];
    const int32_t* d2 = c.win[4];  // row offset +2
    const int32_t* col = c.col;
    bool on[8];
    for (int d = 0; d < 8; ++d) on[d] = (mask >> d) & 1u;

    // Column k + 2 of the chunk's arrays is the pixel itself, so offset i of
    // the window is index k + 2 + i.
    for (int k = 0; k < n; ++k) {
        const int32_t t = col[k] + col[k + 1] + col[k + 2] + col[k + 3] + col[k + 4];
        const int32_t centre = m0[k + 2];
        int32_t score[8];
        score[0] = 5 * col[k + 2] - t;
        score[1] = 5 * (m0[k] + m0[k + 1] + centre + m0[k + 3] + m0[k + 4]) - t;
        score[2] = 5 * (u2[k] + u1[k + 1] + centre + d1[k + 3] + d2[k + 4]) - t;
        score[3] = 5 * (u2[k + 4] + u1[k + 3] + centre + d1[k + 1] + d2[k]) - t;
        const int32_t l4 = 2 * (u1[k] + centre + d1[k + 4]) + u1[k + 1] + m0[k + 1] + m0[k + 3] + d1[k + 3];
        const int32_t l5 = 2 * (u2[k + 1] + centre + d2[k + 3]) + u1[k + 1] + u1[k + 2] + d1[k + 2] + d1[k + 3];
        const int32_t l6 = 2 * (u2[k + 3] + centre + d2[k + 1]) + u1[k + 3] + u1[k + 2] + d1[k + 2] + d1[k + 1];
        const int32_t l7 = 2 * (u1[k + 4] + centre + d1[k]) + u1[k + 3] + m0[k + 3] + m0[k + 1] + d1[k + 1];
        score[4] = (5 * l4 - 2 * t) / 2;
        score[5] = (5 * l5 - 2 * t) / 2;
        score[6] = (5 * l6 - 2 * t) / 2;
        score[7] = (5 * l7 - 2 * t) / 2;

        // Strictly greater than the best so far, from the threshold up: on
        // equal scores the lower direction keeps the pixel.
        int32_t chosen = -1, best = threshold;
        for (int d = 0; d < 8; ++d) {
            const bool wins = on[d] && score[d] > best;
            chosen = wins ? d : chosen;
            best = wins ? score[d] : best;
        }
        c.chosen[k] = chosen;
        c.value[k] = centre;
    }
}

void ClassifyRow(uint32_t* const planes[8], const uint32_t* strengthMap, uint32_t mask,
                 int32_t threshold, int32_t height, int32_t width, int32_t y) {
    const int32_t* rows[5];
    for (int j = 0; j < 5; ++j) {
        const int32_t ry = std::min(std::max(y + j - 2, 0), height - 1);
        rows[j] = reinterpret_cast<const int32_t*>(strengthMap) + static_cast<int64_t>(ry) * width;
    }
    const int64_t rowStart = static_cast<int64_t>(y) * width;
    Chunk c;
    for (int32_t x0 = 0; x0 < width; x0 += kChunk) {
        const int n = static_cast<int>(std::min<int32_t>(kChunk, width - x0));
        LoadChunk(c, rows, width, x0, n);
        ScoreChunk(c, mask, threshold, n);
        for (int d = 0; d < 8; ++d) {
            if (!((mask >> d) & 1u)) continue;
            uint32_t* out = planes[d] + rowStart + x0;
            for (int k = 0; k < n; ++k) out[k] = c.chosen[k] == d ? static_cast<uint32_t>(c.value[k]) : 0u;
        }
    }
}

}  // namespace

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
