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
#include "finish/finish.h"

namespace kv {

// Without a map every pixel of a pass has the same radius, so each box sum
// slides: the window of a pixel is the window of the previous pixel on its
// line, plus the samples that enter at the far end, minus those that leave
// at the near end. The image is cut into bands of columns, one per thread,
// and each band is swept from the top row to the bottom, keeping for every
// direction the window sums of the rows its lines come from. A row's eight
// means are merged in direction order and finished at once, so neither the
// stroke plane nor the running sums are ever stored.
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
        case 0: return {Kind::kSingle, 1, 0, j};
        case 1: return {Kind::kSingle, 1, j, 0};
        case 2: return {Kind::kSingle, 1, j, j};
        case 3: return {Kind::kSingle, 1, -j, j};
        case 4: return whole ? Sample{Kind::kSingle, 2, j, j / 2} : Sample{Kind::kRowPair, 1, j, (j - 1) / 2};
        case 7: return whole ? Sample{Kind::kSingle, 2, -j, j / 2} : Sample{Kind::kRowPair, 1, -j, (j - 1) / 2};
        case 5: return whole ? Sample{Kind::kSingle, 2, j / 2, j} : Sample{Kind::kColumnPair, 1, (j - 1) / 2, j};
        default:
            return whole ? Sample{Kind::kSingle, 2, -j / 2, j} : Sample{Kind::kColumnPair, 1, -(j - 1) / 2 - 1, j};
    }
}

struct Image {
    const uint32_t* codes;
    int64_t width, height;
    const uint32_t* Row(int64_t y) const { return codes + y * width; }
};

inline uint32_t Cell(uint32_t code, uint32_t d) { return (code >> 16) == d ? (code & 0xFFFFu) : 0u; }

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
// A sample laid over the pixels [ia, ib) of row y: its cells for pixel i at
// first[i] and second[i] (the same cell twice for a doubled sample), and the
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

int64_t SweepStateWords(int32_t width, const SweepLayout& layout) {
    const int64_t widest = (int64_t{width} + layout.bands - 1) / layout.bands;
    return static_cast<int64_t>(layout.bands) * layout.segments * kSweepRowsPerTile * widest;
}

// Tiles trade three costs: every band and row pays a fixed cost, every band
// edge inside the image works out the windows of the lines that enter the
// band cell by cell down each line, and every tile below the first works out
// its first rows afresh, a whole row at a time. The layout with the cheapest
// slowest tile wins; the figures are rough timings in nanoseconds.
SweepLayout ChooseSweepLayout(int32_t width, int32_t height, int threads, int32_t longestRadius) {
    constexpr double kPixel = 4.0, kRow = 500.0, kEdgeSample = 2.0, kFirstRowSample = 0.15;
    const double samples = 2.0 * std::max(longestRadius, 0) + 1;
    SweepLayout best{1, 1};
    double bestCost = -1;
    for (int bands = 1; bands <= threads; ++bands) {
        const int64_t widest = (int64_t{width} + bands - 1) / bands;
        if (bands > 1 && widest < 16) break;
        const int segments = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(threads / bands, height)));
        const double rows = static_cast<double>((int64_t{height} + segments - 1) / segments);
        const double edge = bands > 1 ? 9 * samples * kEdgeSample : 0;
        const double first = segments > 1 ? 8 * samples * widest * kFirstRowSample : 0;
        const double cost = rows * (widest * kPixel + kRow + edge) + first;
        if (bestCost < 0 || cost < bestCost) {
            bestCost = cost;
            best = SweepLayout{bands, segments};
        }
    }
    return best;
}

void ExtendAndFinish(const uint32_t* codes, uint32_t mask, int32_t lineLength, int32_t diagonalRadius,
                     int32_t slopeRadius, int32_t mergeMode, int32_t width, int32_t height,
                     const SweepLayout& layout, const FinishRule& finish, uint8_t* pixels,
                     const uint32_t* reference, uint32_t* state) {
    if (width < 1 || height < 1) return;
    const Image img{codes, width, height};
    const int64_t widest = (int64_t{width} + layout.bands - 1) / layout.bands;
    const int64_t tallest = (int64_t{height} + layout.segments - 1) / layout.segments;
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

    const bool wide = UseWideVectors();
    (void)wide;
    const int tiles = layout.bands * layout.segments;
    KV_PARALLEL_FOR
    for (int tile = 0; tile < tiles; ++tile) {
        const int64_t x0 = (tile % layout.bands) * widest, n = std::min<int64_t>(widest, width - x0);
        const int64_t y0 = (tile / layout.bands) * tallest, y1 = std::min<int64_t>(height, y0 + tallest);
        if (n <= 0 || y0 >= y1) continue;
        uint32_t* area = state + static_cast<int64_t>(tile) * kSweepRowsPerTile * widest;
#if KV_X86
        if (wide) {
            wide::SweepTile(img, mask, radius, divisor, enabled, enabledCount, mergeMode, finish, pixels, reference,
                            area, widest, x0, n, y0, y1);
            continue;
        }
#endif
        baseline::SweepTile(img, mask, radius, divisor, enabled, enabledCount, mergeMode, finish, pixels, reference,
                            area, widest, x0, n, y0, y1);
    }
}

}  // namespace kv
