// Naive line extraction, written for reading rather than speed: every pixel
// on its own, every window cell read directly, every line sum from the table
// of weights. The tests compare the stages against it bit for bit.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace kv::model {

constexpr int32_t kFull = 65280;

// Power curve, entry i = trunc(pow(i / 1024, e) × 65280); values beyond the
// scale (negative or NaN exponents) are held at 65280, below it at 0.
inline std::vector<int32_t> ToneTable(double e) {
    std::vector<int32_t> t(1024);
    for (int i = 0; i < 1024; ++i) {
        double v = std::pow(i / 1024.0, e) * 65280.0;
        if (std::isnan(v) || v > 65280.0) v = 65280.0;
        if (v < 0) v = 0;
        t[i] = static_cast<int32_t>(v);
    }
    return t;
}

inline int32_t Lookup(const std::vector<int32_t>& t, int32_t v) { return t[(v * 1023) / 65280]; }

// Strength of one pixel; both pixels as 32-bit values (blue in bits 0-7).
inline uint32_t Strength(uint32_t given, uint32_t ref, int32_t cut, double e, const std::vector<int32_t>& table) {
    if ((ref >> 24) == 0) return 0;
    auto b = [](uint32_t p) { return static_cast<int32_t>(p & 255); };
    auto g = [](uint32_t p) { return static_cast<int32_t>((p >> 8) & 255); };
    auto r = [](uint32_t p) { return static_cast<int32_t>((p >> 16) & 255); };
    int32_t yg = 29 * b(given) + 150 * g(given) + 77 * r(given);
    int32_t yr256 = 7424 * b(ref) + 38400 * g(ref) + 19712 * r(ref);
    int32_t v;
    if (yg == 0) {
        v = 65280;
    } else {
        v = (yr256 / yg) * 255;
        if (v > 65280) v = 65280;
    }
    if (v > cut) v = 65280;
    if (e != 1.0) v = Lookup(table, v);
    return static_cast<uint32_t>(65280 - v);
}

// The weighted cells (i, j, weight) of each direction's line sum.
struct Cell {
    int i, j, w;
};
inline const std::vector<Cell>& LineCells(int d) {
    static const std::vector<Cell> cells[8] = {
        {{0, -2, 1}, {0, -1, 1}, {0, 0, 1}, {0, 1, 1}, {0, 2, 1}},
        {{-2, 0, 1}, {-1, 0, 1}, {0, 0, 1}, {1, 0, 1}, {2, 0, 1}},
        {{-2, -2, 1}, {-1, -1, 1}, {0, 0, 1}, {1, 1, 1}, {2, 2, 1}},
        {{2, -2, 1}, {1, -1, 1}, {0, 0, 1}, {-1, 1, 1}, {-2, 2, 1}},
        {{-2, -1, 2}, {0, 0, 2}, {2, 1, 2}, {-1, -1, 1}, {-1, 0, 1}, {1, 0, 1}, {1, 1, 1}},
        {{-1, -2, 2}, {0, 0, 2}, {1, 2, 2}, {-1, -1, 1}, {0, -1, 1}, {0, 1, 1}, {1, 1, 1}},
        {{1, -2, 2}, {0, 0, 2}, {-1, 2, 2}, {1, -1, 1}, {0, -1, 1}, {0, 1, 1}, {-1, 1, 1}},
        {{2, -1, 2}, {0, 0, 2}, {-2, 1, 2}, {1, -1, 1}, {1, 0, 1}, {-1, 0, 1}, {-1, 1, 1}},
    };
    return cells[d];
}

// The eight scores of pixel (x, y), window cells clamped to the image.
inline void Scores(const std::vector<uint32_t>& map, int w, int h, int x, int y, int32_t score[8]) {
    auto cell = [&](int i, int j) {
        int cx = std::clamp(x + i, 0, w - 1), cy = std::clamp(y + j, 0, h - 1);
        return static_cast<int32_t>(map[static_cast<size_t>(cy) * w + cx]);
    };
    int32_t t = 0;
    for (int j = -2; j <= 2; ++j)
        for (int i = -2; i <= 2; ++i) t += cell(i, j);
    for (int d = 0; d < 8; ++d) {
        int32_t l = 0;
        for (const Cell& c : LineCells(d)) l += c.w * cell(c.i, c.j);
        score[d] = d < 4 ? 5 * l - t : (5 * l - 2 * t) / 2;
    }
}

// The chosen direction, or -1: strictly above S and above every enabled
// lower-numbered direction.
inline int Choose(const int32_t score[8], uint32_t mask, int32_t s) {
    int chosen = -1;
    int32_t best = s;
    for (int d = 0; d < 8; ++d) {
        if (score[d] > best && ((mask >> d) & 1u)) {
            chosen = d;
            best = score[d];
        }
    }
    return chosen;
}

// What the planes hold afterwards: enabled planes get the centre value where
// the pixel went and 0 elsewhere; disabled planes keep what they held.
inline void Classify(std::vector<std::vector<uint32_t>>& planes, const std::vector<uint32_t>& map, int w, int h,
                     uint32_t mask, int32_t s) {
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            int32_t score[8];
            Scores(map, w, h, x, y, score);
            int chosen = Choose(score, mask, s);
            size_t k = static_cast<size_t>(y) * w + x;
            for (int d = 0; d < 8; ++d)
                if ((mask >> d) & 1u) planes[d][k] = d == chosen ? map[k] : 0u;
        }
    }
}

}  // namespace kv::model
