// Checked bit for bit against kv::model::Classify
// (tests/support/models/extract_model.h) in tests/extract/test_extract.cpp.

#include <algorithm>
#include <cstring>

#include "base/parallel.h"
#include "extract/extract.h"
#include "extract/window_scores.h"

namespace kv {

namespace {

// Points c.win at the caller's win buffer rather than copying into c, so win must stay alive and
// unchanged until the chunk is scored.
void LoadChunk(int32_t win[5][kChunk + 4], WindowChunk& c, const int32_t* const rows[5], int32_t width, int32_t x0,
               int n) {
    for (int j = 0; j < 5; ++j) {
        const int32_t* row = rows[j];
        int32_t* w = win[j];
        // The plain copy needs both two-column margins inside the row; otherwise the edge pixel is
        // repeated. At width 300 the chunk x0 = 0 fails the left test, and x0 = 256, n = 44 the
        // right one (302 > 300).
        if (x0 >= 2 && x0 + n + 2 <= width) {
            std::memcpy(w, row + x0 - 2, sizeof(int32_t) * (n + 4));
        } else {
            for (int k = 0; k < n + 4; ++k) w[k] = row[std::min(std::max(x0 - 2 + k, 0), width - 1)];
        }
        c.win[j] = w;
    }
    // One new column sum per pixel; a chunk's first four are shared with the last.
    SumColumns(c, n);
}

void ClassifyRow(uint32_t* const planes[8], const uint32_t* strengthMap, uint32_t mask, int32_t threshold,
                 int32_t width, int32_t height, int32_t y) {
    const int32_t* rows[5];
    for (int j = 0; j < 5; ++j) {
        // Rows outside the image repeat the edge row: y = 0 reads rows 0, 0, 0, 1, 2.
        const int32_t ry = std::min(std::max(y + j - 2, 0), height - 1);
        rows[j] = reinterpret_cast<const int32_t*>(strengthMap) + static_cast<int64_t>(ry) * width;
    }
    const int64_t rowStart = static_cast<int64_t>(y) * width;
    WindowChunk c;
    int32_t win[5][kChunk + 4];
    for (int32_t x0 = 0; x0 < width; x0 += kChunk) {
        const int n = static_cast<int>(std::min<int32_t>(kChunk, width - x0));
        LoadChunk(win, c, rows, width, x0, n);
        ScoreChunk(c, mask, threshold, n);
        for (int d = 0; d < 8; ++d) {
            if (!((mask >> d) & 1u)) continue;
            uint32_t* out = planes[d] + rowStart + x0;
            // A chosen of −1 equals no d, so a pixel without a winner becomes 0 in every enabled
            // plane.
            for (int k = 0; k < n; ++k) out[k] = c.chosen[k] == d ? static_cast<uint32_t>(c.value[k]) : 0u;
        }
    }
}

}  // namespace

void ClassifyDirections(uint32_t* const directionPlanes[8], const uint32_t* strengthMap, uint32_t directionMask,
                        int32_t scoreThreshold, int32_t width, int32_t height) {
    if (height <= 0 || width <= 0) return;
    // Rows may run in any order: each writes only its own span of the planes and keeps its windows
    // on its own stack.
    KV_PARALLEL_FOR
    for (int32_t y = 0; y < height; ++y) {
        ClassifyRow(directionPlanes, strengthMap, directionMask, scoreThreshold, width, height, y);
    }
}

}  // namespace kv
