// Scoring of the 5 × 5 windows of one chunk of a row, shared by the
// classification stage and the fused extraction stage.
#pragma once

#include <cstdint>

namespace kv {

// Pixels per chunk of a row: the chunk's five window rows, padded by two
// clamped columns on either side, sit on the stack so that every cell is read
// without a bounds test and the loops vectorise.
constexpr int kChunk = 256;

struct WindowChunk {
    const int32_t* win[5];    // window rows j = −2..2, columns x0 − 2 .. x0 + n + 1
    int32_t col[kChunk + 4];  // their column sums
    int32_t chosen[kChunk];   // winning direction, or −1
    int32_t value[kChunk];    // the centre strength
};

// Column sums of the chunk's n + 4 padded columns.
inline void SumColumns(WindowChunk& c, int n) {
    const int32_t *r0 = c.win[0], *r1 = c.win[1], *r2 = c.win[2], *r3 = c.win[3], *r4 = c.win[4];
    for (int k = 0; k < n + 4; ++k) c.col[k] = r0[k] + r1[k] + r2[k] + r3[k] + r4[k];
}

// The winning direction of one window from its four straight scores, its
// four slope sums l (the slope scores are (5 l − 2 t) / 2) and its total t:
// strictly greater than the best so far, from the threshold up, so that on
// equal scores the lower direction keeps the pixel; −1 for none. kAll: every
// direction is enabled, and `on` is not read.
template <bool kAll = false>
inline int32_t Winner(int32_t s0, int32_t s1, int32_t s2, int32_t s3, int32_t l4, int32_t l5, int32_t l6, int32_t l7,
                      int32_t t, const bool on[8], int32_t threshold) {
    const int32_t score[8] = {
        s0, s1, s2, s3, (5 * l4 - 2 * t) / 2, (5 * l5 - 2 * t) / 2, (5 * l6 - 2 * t) / 2, (5 * l7 - 2 * t) / 2};
    int32_t chosen = -1, best = threshold;
    for (int d = 0; d < 8; ++d) {
        const bool wins = (kAll || on[d]) && score[d] > best;
        chosen = wins ? d : chosen;
        best = wins ? score[d] : best;
    }
    return chosen;
}

// The winning direction of each of the chunk's n pixels, from its window.
template <bool kAll>
inline void ScoreChunkWith(WindowChunk& c, uint32_t mask, int32_t threshold, int n) {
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
        const int32_t s0 = 5 * col[k + 2] - t;
        const int32_t s1 = 5 * (m0[k] + m0[k + 1] + centre + m0[k + 3] + m0[k + 4]) - t;
        const int32_t s2 = 5 * (u2[k] + u1[k + 1] + centre + d1[k + 3] + d2[k + 4]) - t;
        const int32_t s3 = 5 * (u2[k + 4] + u1[k + 3] + centre + d1[k + 1] + d2[k]) - t;
        const int32_t l4 = 2 * (u1[k] + centre + d1[k + 4]) + u1[k + 1] + m0[k + 1] + m0[k + 3] + d1[k + 3];
        const int32_t l5 = 2 * (u2[k + 1] + centre + d2[k + 3]) + u1[k + 1] + u1[k + 2] + d1[k + 2] + d1[k + 3];
        const int32_t l6 = 2 * (u2[k + 3] + centre + d2[k + 1]) + u1[k + 3] + u1[k + 2] + d1[k + 2] + d1[k + 1];
        const int32_t l7 = 2 * (u1[k + 4] + centre + d1[k]) + u1[k + 3] + m0[k + 3] + m0[k + 1] + d1[k + 1];
        c.chosen[k] = Winner<kAll>(s0, s1, s2, s3, l4, l5, l6, l7, t, on, threshold);
        c.value[k] = centre;
    }
}

// With all eight directions enabled, as they mostly are, the winner is picked
// without a mask per direction: eight vector operations fewer per eight pixels.
inline void ScoreChunk(WindowChunk& c, uint32_t mask, int32_t threshold, int n) {
    if ((mask & 255u) == 255u) {
        ScoreChunkWith<true>(c, mask, threshold, n);
    } else {
        ScoreChunkWith<false>(c, mask, threshold, n);
    }
}

// The same scores for windows laid out the other way round, for images a few
// pixels wide: win[i] holds the column x − 2 + i (clamped) of the window, down
// rows y0 − 2 .. y0 + n + 1, so that position k + 2 of each is row y0 + k.
// Cell (dx, dy) of the window of position k is win[dx + 2][k + 2 + dy]; every
// score is the same sum of the same cells as in ScoreChunk, so the same integer.
struct ColumnChunk {
    const int32_t* win[5];      // window columns dx = −2..2
    int32_t across[5][kChunk];  // sum of win[i][k .. k + 4]: the window's column i
    int32_t chosen[kChunk];
    int32_t value[kChunk];
};

inline void ScoreColumnChunk(ColumnChunk& c, uint32_t mask, int32_t threshold, int n) {
    for (int i = 0; i < 5; ++i) {
        const int32_t* w = c.win[i];
        for (int k = 0; k < n; ++k) c.across[i][k] = w[k] + w[k + 1] + w[k + 2] + w[k + 3] + w[k + 4];
    }
    const int32_t* l2 = c.win[0];  // column offset −2
    const int32_t* l1 = c.win[1];
    const int32_t* m0 = c.win[2];
    const int32_t* r1 = c.win[3];
    const int32_t* r2 = c.win[4];  // column offset +2
    bool on[8];
    for (int d = 0; d < 8; ++d) on[d] = (mask >> d) & 1u;

    for (int k = 0; k < n; ++k) {
        const int32_t t = c.across[0][k] + c.across[1][k] + c.across[2][k] + c.across[3][k] + c.across[4][k];
        const int32_t centre = m0[k + 2];
        const int32_t s0 = 5 * c.across[2][k] - t;
        const int32_t s1 = 5 * (l2[k + 2] + l1[k + 2] + centre + r1[k + 2] + r2[k + 2]) - t;
        const int32_t s2 = 5 * (l2[k] + l1[k + 1] + centre + r1[k + 3] + r2[k + 4]) - t;
        const int32_t s3 = 5 * (r2[k] + r1[k + 1] + centre + l1[k + 3] + l2[k + 4]) - t;
        const int32_t l4 = 2 * (l2[k + 1] + centre + r2[k + 3]) + l1[k + 1] + l1[k + 2] + r1[k + 2] + r1[k + 3];
        const int32_t l5 = 2 * (l1[k] + centre + r1[k + 4]) + l1[k + 1] + m0[k + 1] + m0[k + 3] + r1[k + 3];
        const int32_t l6 = 2 * (r1[k] + centre + l1[k + 4]) + r1[k + 1] + m0[k + 1] + m0[k + 3] + l1[k + 3];
        const int32_t l7 = 2 * (r2[k + 1] + centre + l2[k + 3]) + r1[k + 1] + r1[k + 2] + l1[k + 2] + l1[k + 3];
        c.chosen[k] = Winner(s0, s1, s2, s3, l4, l5, l6, l7, t, on, threshold);
        c.value[k] = centre;
    }
}

}  // namespace kv
