// Checked bit for bit against kv::model::Extend (tests/support/models/extend_model.h)
// and the finishing models, under every tile layout, in tests/extend/test_fused_passes.cpp.

#include <algorithm>

#include "base/cpu.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if KV_X86
#include <immintrin.h>
#endif

#include "base/parallel.h"
#include "extend/extend.h"
#include "extend/lanes.h"
#include "finish/finish.h"

namespace kv {

// Without a map every pixel of a pass has the same radius, so each box sum
// slides: the window of a pixel is the window of the previous pixel on its
// line, plus the samples that enter at the far end, minus those that leave
// at the near end. The image is cut into tiles (bands of columns by runs of
// rows), and each tile is swept from its top row to its bottom, keeping for
// every direction the window sums of the rows its lines come from; a tile's
// first rows, and the pixels whose lines enter a band from its side, are
// worked out afresh. A row's eight means are merged in direction order and
// finished at once, so neither the stroke plane nor the running sums are
// ever stored.
//
// Every sum is unsigned 32-bit and wraps, like a difference of running sums,
// so it does not matter in which order the samples were added.

namespace {

// One sample of a line, as the cells it is made of, relative to the pixel:
// a single cell (weight 1, or 2 for a whole-lane point of a slope), two cells
// one above the other (a half-lane point of directions 4 and 7: both rows
// must lie inside), or two side by side (directions 5 and 6: both columns
// must lie inside).
enum class Kind { kSingle, kRowPair, kColumnPair };

struct Sample {
    Kind kind;
    uint32_t weight;
    int64_t dx, dy;  // the cell, or the first cell of a pair
};

// Sample j of the line of direction d through a pixel (j = 0 is the pixel).
Sample SampleOf(int d, int64_t j) {
    const bool whole = j % 2 == 0;
    switch (d) {
        case 0:
            return {Kind::kSingle, 1, 0, j};
        case 1:
            return {Kind::kSingle, 1, j, 0};
        case 2:
            return {Kind::kSingle, 1, j, j};
        case 3:
            return {Kind::kSingle, 1, -j, j};
        case 4:
            return whole ? Sample{Kind::kSingle, 2, j, j / 2} : Sample{Kind::kRowPair, 1, j, (j - 1) / 2};
        case 7:
            return whole ? Sample{Kind::kSingle, 2, -j, j / 2} : Sample{Kind::kRowPair, 1, -j, (j - 1) / 2};
        case 5:
            return whole ? Sample{Kind::kSingle, 2, j / 2, j} : Sample{Kind::kColumnPair, 1, (j - 1) / 2, j};
        default:
            return whole ? Sample{Kind::kSingle, 2, -j / 2, j} : Sample{Kind::kColumnPair, 1, -(j - 1) / 2 - 1, j};
    }
}

struct Image {
    const uint32_t* codes;
    int64_t width, height;
    const uint32_t* Row(int64_t y) const { return codes + y * width; }
};

// Narrows [*lo, *hi] to the steps m with 0 ≤ start + m × step < limit.
inline void ClipSteps(int64_t start, int64_t step, int64_t limit, int64_t* lo, int64_t* hi) {
    auto floorDiv = [](int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); };
    auto ceilDiv = [&](int64_t a, int64_t b) { return -floorDiv(-a, b); };
    if (step == 0) {
        if (start < 0 || start >= limit) *hi = *lo - 1;
        return;
    }
    const int64_t a = -start, b = limit - 1 - start;  // step × m must lie in [a, b]
    *lo = std::max(*lo, step > 0 ? ceilDiv(a, step) : ceilDiv(b, step));
    *hi = std::min(*hi, step > 0 ? floorDiv(b, step) : floorDiv(a, step));
}

// How far a line's samples can reach and still touch the image: no sample
// beyond this many steps lies inside, whatever the radius.
inline int64_t Reach(const Image& img) { return 2 * std::max(img.width, img.height) + 2; }

// The line of a pixel comes from the pixel `shift` columns back on the row
// `rowsBack` rows up (direction 1: the previous pixel of the same row).
struct LineStep {
    int64_t shift, rowsBack;
};

LineStep StepOf(int d) {
    static const LineStep steps[8] = {{0, 1}, {1, 0}, {1, 1}, {-1, 1}, {2, 1}, {1, 2}, {-1, 2}, {-2, 1}};
    return steps[d];
}

// Samples that enter and leave when a window moves one line step on: straight
// lines move by one sample, slopes by two.
void MovingSamples(int d, int64_t r, Sample enter[2], Sample leave[2], int* count) {
    if (d < 4) {
        *count = 1;
        enter[0] = SampleOf(d, r);
        leave[0] = SampleOf(d, -r - 1);
    } else {
        *count = 2;
        enter[0] = SampleOf(d, r - 1);
        enter[1] = SampleOf(d, r);
        leave[0] = SampleOf(d, -r - 2);
        leave[1] = SampleOf(d, -r - 1);
    }
}

// The window sums of one direction for one row of a band: from the windows of
// the row the lines come from where those lie in the band, afresh elsewhere.
// The samples MovingSamples gives a direction, worked out once per tile.
struct Moves {
    Sample enter[2], leave[2];
    int count;
};

// A sample laid over the pixels [ia, ib) of row y: its cells for pixel i at
// first[i] and second[i] (for a single cell the same cell again, which a
// doubled sample counts twice and a straight line's sample once), and the
// pixels [a, b) for which all its cells lie inside. A sample whose rows lie
// outside counts nothing anywhere and reads `none`, a row of codes of no line.
struct Placed {
    bool absent;
    const uint32_t* first;
    const uint32_t* second;
    int64_t a, b;
};
}  // namespace

namespace baseline {
#define KV_TARGET
#define KV_WIDE 0
#include "extend/sweep_kernel.inl"
#undef KV_WIDE
#undef KV_TARGET
}  // namespace baseline

#if KV_X86
namespace wide {
#define KV_TARGET __attribute__((target("avx2")))
#define KV_WIDE 1
#include "extend/sweep_kernel.inl"
#undef KV_WIDE
#undef KV_TARGET
}  // namespace wide
#endif

namespace {

// Rows of window sums a tile of `rows` rows needs per direction (the rows
// y − 2, y − 1 and y, as far as the tile has them), and per thread in all:
// those of every enabled direction, the merged strokes and a row of codes of
// no line.
int64_t RowsPerDirection(int64_t rows) { return std::min<int64_t>(3, rows); }
int64_t RowsPerThread(int64_t rows, int enabledDirections) { return enabledDirections * RowsPerDirection(rows) + 2; }

struct Carving {
    int64_t widest, tallest, rowsPerThread, rowsPerBlock;
};

Carving CarvingOf(int32_t width, int32_t height, const SweepLayout& layout, int enabledDirections,
                  const SweepSpace& space) {
    Carving c;
    c.widest = (int64_t{width} + layout.bands - 1) / layout.bands;
    c.tallest = (int64_t{height} + layout.segments - 1) / layout.segments;
    c.rowsPerThread = RowsPerThread(c.tallest, enabledDirections);
    c.rowsPerBlock = c.widest > 0 ? space.blockWords / c.widest : 0;
    return c;
}

uint32_t* CarvedRow(const SweepSpace& space, const Carving& c, int64_t k) {
    return space.blocks[k / c.rowsPerBlock] + (k % c.rowsPerBlock) * c.widest;
}

}  // namespace

// Tiles trade three costs: every band and row pays a fixed cost, every band
// edge inside the image works out the windows of the lines that enter the
// band cell by cell down each line, and every tile below the first works out
// its first rows afresh, a whole row at a time. The layout whose slowest
// thread is cheapest wins, among those whose rows fit the space; the figures
// are rough timings in nanoseconds.
SweepLayout ChooseSweepLayout(int32_t width, int32_t height, int threads, int32_t longestRadius, int enabledDirections,
                              const SweepSpace& space) {
    constexpr double kPixel = 4.0, kRow = 500.0, kEdgeSample = 2.0, kFirstRowSample = 0.15;
    constexpr int kMostBands = 256;
    // Every row costs a fixed amount whatever its width: on images only a few
    // pixels wide the passes one after another are cheaper.
    constexpr int32_t kNarrowest = 16;
    if (width < kNarrowest || height < 1) return SweepLayout{0, 0};
    const double samples = 2.0 * std::max(longestRadius, 0) + 1;
    SweepLayout best{0, 0};
    double bestCost = -1;
    for (int bands = 1; bands <= std::max(threads, kMostBands) && bands <= width; ++bands) {
        const int segments = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(threads / bands, height)));
        const SweepLayout layout{bands, segments};
        const Carving c = CarvingOf(width, height, layout, enabledDirections, space);
        if (bands > 1 && c.widest < 16) break;
        const int64_t tiles = int64_t{bands} * segments;
        // A static schedule runs tile i on thread i when there are fewer tiles
        // than threads, so only that many threads need rows.
        const int64_t workers = std::min<int64_t>(threads, tiles);
        if (c.rowsPerBlock == 0 || workers * c.rowsPerThread > space.blockCount * c.rowsPerBlock) continue;
        const double edge = bands > 1 ? 9 * samples * kEdgeSample : 0;
        const double first = segments > 1 ? 8 * samples * c.widest * kFirstRowSample : 0;
        const double tile = c.tallest * (c.widest * kPixel + kRow + edge) + first;
        const double cost = static_cast<double>((tiles + threads - 1) / threads) * tile;
        if (bestCost < 0 || cost < bestCost) {
            bestCost = cost;
            best = layout;
        }
    }
    return best;
}

void ExtendAndFinish(const uint32_t* codes, uint32_t mask, int32_t lineLength, int32_t diagonalRadius,
                     int32_t slopeRadius, int32_t mergeMode, int32_t width, int32_t height, const SweepLayout& layout,
                     const FinishTables& finish, uint8_t* pixels, const uint32_t* reference, const SweepSpace& space) {
    if (width < 1 || height < 1 || layout.bands < 1) return;
    const Image img{codes, width, height};
    int64_t radius[8];
    Divisor32 divisor[8];
    for (int d = 0; d < 8; ++d) {
        const int32_t r = ClampRadius(d < 2 ? lineLength : (d < 4 ? diagonalRadius : slopeRadius));
        radius[d] = r;
        divisor[d] = MakeDivisor32(2u * static_cast<uint32_t>(r) + 1u);
    }
    int enabled[8], enabledCount = 0;
    for (int d = 0; d < 8; ++d) {
        if (mask & (1u << d)) enabled[enabledCount++] = d;
    }
    const Carving c = CarvingOf(width, height, layout, enabledCount, space);

    const bool wide = UseWideVectors();
    (void)wide;
    const int tiles = layout.bands * layout.segments;
    KV_PARALLEL_FOR
    for (int tile = 0; tile < tiles; ++tile) {
        const int64_t x0 = (tile % layout.bands) * c.widest, n = std::min<int64_t>(c.widest, width - x0);
        const int64_t y0 = (tile / layout.bands) * c.tallest, y1 = std::min<int64_t>(height, y0 + c.tallest);
        if (n <= 0 || y0 >= y1) continue;
        // This thread's rows: a thread works through its tiles one after another.
        const int64_t first = ThreadIndex() * c.rowsPerThread;
        const int64_t perDirection = RowsPerDirection(c.tallest);
        // With fewer than three rows the row written first and the row written
        // next must still differ; the others may share.
        const int64_t slot[3] = {0, perDirection == 3 ? 1 : 0, perDirection - 1};
        uint32_t* rows[8][3] = {};
        for (int k = 0; k < enabledCount; ++k)
            for (int j = 0; j < 3; ++j) rows[enabled[k]][j] = CarvedRow(space, c, first + k * perDirection + slot[j]);
        uint32_t* stroke = CarvedRow(space, c, first + enabledCount * perDirection);
        uint32_t* none = CarvedRow(space, c, first + enabledCount * perDirection + 1);
#if KV_X86
        if (wide) {
            wide::SweepTile(img, mask, radius, divisor, enabled, enabledCount, mergeMode, finish, pixels, reference,
                            rows, stroke, none, x0, n, y0, y1);
            continue;
        }
#endif
        baseline::SweepTile(img, mask, radius, divisor, enabled, enabledCount, mergeMode, finish, pixels, reference,
                            rows, stroke, none, x0, n, y0, y1);
    }
}

}  // namespace kv
