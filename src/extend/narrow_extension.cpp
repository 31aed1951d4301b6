// The drawing of images a few pixels wide, with or without a map. Checked
// against the model passes (tests/support/models/extend_model.h), merged in
// direction order and finished, by NarrowDrawingMatchesTheModelUnderEveryLayout
// in tests/extend/test_fused_passes.cpp, and as whole calls on strips in
// tests/whole_call/test_whole_call_shapes.cpp.
//
// On such an image every line but the vertical one leaves the image within a
// few cells, so each window holds at most about 2 × width + 1 samples inside
// the image, whatever its radius: summing them directly costs less than the
// running sums of the passes, whose costs are per row and per lane. Sums of
// so few samples stay far below 2^32, so they equal the wrapping difference of
// running sums. The vertical lines keep running sums down each column,
// restarted at the top of each run's halo: a window is a difference of two
// sums on one column, which a restarted sum gives modulo 2^32 as well.

#include <algorithm>

#include "base/cpu.h"
#include "base/parallel.h"
#include "extend/extend.h"
#include "finish/finish.h"

namespace kv {

namespace {

// Where a slope direction's lanes and positions lie: lane a and position b
// of pixel (x, y), the counts of each, and the index steps between them.
struct SlopeFrame {
    int64_t a, b, lanes, positions, laneStep, step;
};

SlopeFrame FrameOf(int direction, int64_t x, int64_t y, int64_t width, int64_t height) {
    switch (direction) {
        case 4:
            return SlopeFrame{y, x, height, width, width, 1};
        case 5:
            return SlopeFrame{x, y, width, height, 1, width};
        case 6:
            return SlopeFrame{width - 1 - x, y, width, height, -1, width};
        default:
            return SlopeFrame{y, width - 1 - x, height, width, width, -1};
    }
}

// Hands `visit` the index offset, from pixel (x, y), of every cell that the
// window of radius r along `direction` (1 to 7) holds inside the image, once
// per time it counts: the slopes' whole-lane samples and the far end that
// takes the last lane for both halves count their cell twice.
template <class Visit>
void WindowCells(int direction, int64_t x, int64_t y, int64_t width, int64_t height, int64_t r, Visit&& visit) {
    if (direction < 4) {
        // Steps (1, 0), (1, 1) and (−1, 1).
        const int64_t dx = direction == 3 ? -1 : 1, dy = direction == 1 ? 0 : 1;
        const int64_t ahead = dx > 0 ? width - 1 - x : x, behind = dx > 0 ? x : width - 1 - x;
        int64_t lo = std::max(-r, -behind), hi = std::min(r, ahead);
        if (dy != 0) {
            lo = std::max(lo, -y);
            hi = std::min(hi, height - 1 - y);
        }
        const int64_t offset = dy * width + dx;
        for (int64_t j = lo; j <= hi; ++j) visit(j * offset);
        return;
    }
    const SlopeFrame f = FrameOf(direction, x, y, width, height);
    // Whole-lane samples sit at even j on lane a + j / 2, half-lane ones at odd
    // j between the lanes either side; all of them lie inside for j in lo..hi.
    const int64_t lo = std::max({-r, -f.b, -2 * f.a});
    const int64_t hi = std::min({r, f.positions - 1 - f.b, 2 * (f.lanes - 1 - f.a)});
    for (int64_t j = lo; j <= hi; ++j) {
        const int64_t half = j % 2 != 0 ? 1 : 0, k = (j - half) / 2;  // j = 2k + half, also below 0
        const int64_t at = k * f.laneStep + j * f.step;
        if (half) {
            visit(at);
            visit(at + f.laneStep);
        } else {
            visit(at);
            visit(at);
        }
    }
    // The window's far end half a lane beyond the last lane counts that
    // lane's cell twice.
    const int64_t beyond = 2 * (f.lanes - 1 - f.a) + 1;
    if ((r & 1) && r == beyond && f.b + r <= f.positions - 1) {
        const int64_t at = (f.lanes - 1 - f.a) * f.laneStep + r * f.step;
        visit(at);
        visit(at);
    }
}

// Rows this many rows or more from both the top and the bottom lie where no
// window of directions 1 to 7 reaches either edge: their cells depend on the
// column alone.
int64_t InteriorReach(int32_t width) { return 2 * int64_t{width} + 2; }

constexpr int kMostCells = 4 * kNarrowDrawingWidth + 4;

// The cells of each direction's window for every column of the interior rows,
// when every pixel has the same radii (no map).
// Each cell is an offset in the codes laid out column by column, columns
// `pitch` rows long; one pixel across, that is the offset in the image's own
// codes, one row per word.
struct NarrowStencils {
    int32_t count[8][kNarrowDrawingWidth];
    int16_t down[8][kNarrowDrawingWidth][kMostCells];
};

// Pixels of the strokes a run works out at once, in whole rows, and the most
// words their codes take laid out column by column: each column the piece's
// rows and the interior's reach either side.
constexpr int64_t kPiece = 1024;
constexpr int64_t kMostLaidDown = kPiece + 2 * (2 * kNarrowDrawingWidth + 2) * kNarrowDrawingWidth;

// Largest radius the weights 0..765 can give a pass radius (products wrap).
int64_t LongestRadius(int32_t radius, const int32_t* mapWeights) {
    const int32_t clamped = ClampRadius(radius);
    if (mapWeights == nullptr) return clamped;
    int64_t longest = 0;
    for (int32_t w = 0; w <= kMaxMapWeight; ++w) longest = std::max<int64_t>(longest, EffectiveRadius(clamped, &w, 0));
    return longest;
}

// Words of one run's running sums: its rows and the halo above and below.
int64_t RunWords(int32_t width, int32_t height, int64_t longestVertical, int64_t rows) {
    return std::min<int64_t>(height, rows + 2 * longestVertical) * width;
}

// What every run of a narrow drawing shares.
struct NarrowDrawing {
    const uint32_t* codes;
    uint32_t mask;
    int32_t mergeMode;
    int64_t width, height;
    const int32_t* mapWeights;
    PassRadii radii[3];  // axis, diagonal, slope
    Divisor32 divisor[8];
    int64_t longest;  // of the vertical windows, for the halo of the column sums
    int64_t reach;
    int64_t pieceRows, pitch;  // rows of a piece, and of each column of its codes laid out
    bool stencilled;
    NarrowStencils stencils;
    const FinishTables* finish;
    uint8_t* pixels;
    const uint32_t* reference;
};

}  // namespace

namespace baseline {
#define KV_TARGET
#include "extend/narrow_kernel.inl"
#undef KV_TARGET
}  // namespace baseline

#if KV_X86
namespace wide {
#define KV_TARGET __attribute__((target("avx2")))
#include "extend/narrow_kernel.inl"
#undef KV_TARGET
}  // namespace wide
#endif

NarrowLayout ChooseNarrowLayout(int32_t width, int32_t height, int threads, uint32_t mask, int32_t lineLength,
                                const int32_t* mapWeights, const SweepSpace& space) {
    if (width < 1 || width >= kNarrowDrawingWidth || height < 1 || threads < 1) return NarrowLayout{0};
    // Runs of about 16 K pixels keep a run's codes and sums in the cache; as
    // many runs as a multiple of the threads, so that the schedule shares
    // them out evenly.
    constexpr int64_t kRunPixels = 16384;
    const int64_t pixels = int64_t{width} * height;
    const int64_t rounds = std::max<int64_t>(1, pixels / (kRunPixels * threads));
    const int64_t longest = (mask & 1u) ? LongestRadius(lineLength, mapWeights) : 0;
    for (int64_t runs = std::min<int64_t>(height, rounds * threads); runs >= 1; --runs) {
        const int64_t rows = (height + runs - 1) / runs;
        if (!(mask & 1u)) return NarrowLayout{rows};
        const int64_t words = RunWords(width, height, longest, rows);
        const int64_t slots = std::min<int64_t>(threads, (height + rows - 1) / rows);
        if (words <= space.blockWords && (space.blockWords / words) * space.blockCount >= slots)
            return NarrowLayout{rows};
    }
    return NarrowLayout{0};
}

void ExtendAndFinishNarrow(const uint32_t* codes, uint32_t mask, int32_t lineLength, int32_t diagonalRadius,
                           int32_t slopeRadius, int32_t mergeMode, int32_t width, int32_t height,
                           const int32_t* mapWeights, const FinishTables& finish, uint8_t* pixels,
                           const uint32_t* reference, const NarrowLayout& layout, const SweepSpace& space) {
    if (width < 1 || width >= kNarrowDrawingWidth || height < 1 || layout.rows < 1) return;
    // Large (three passes' radii and divisors for every weight, and the
    // stencils): on the stack of the calling thread, which the team only reads.
    NarrowDrawing n;
    n.codes = codes;
    n.mask = mask;
    n.mergeMode = mergeMode;
    n.width = width;
    n.height = height;
    n.mapWeights = mapWeights;
    PreparePassRadii(&n.radii[0], lineLength, mapWeights);
    PreparePassRadii(&n.radii[1], diagonalRadius, mapWeights);
    PreparePassRadii(&n.radii[2], slopeRadius, mapWeights);
    // Without a map every pixel of a pass has one divisor, taken in the
    // 32-bit form whose loops vectorise (both forms give exact quotients).
    for (int d = 0; d < 8; ++d)
        n.divisor[d] = MakeDivisor32(2u * static_cast<uint32_t>(n.radii[kFamily[d]].radius[0]) + 1u);
    const bool vertical = (mask & 1u) != 0;
    n.longest = vertical ? LongestRadius(lineLength, mapWeights) : 0;
    n.reach = InteriorReach(width);
    n.pieceRows = std::max<int64_t>(1, kPiece / width);
    n.pitch = n.pieceRows + 2 * n.reach;
    n.stencilled = mapWeights == nullptr && height > 2 * n.reach;
    if (n.stencilled) {
        for (int d = 1; d < 8; ++d) {
            if (!(mask & (1u << d))) continue;
            for (int32_t x = 0; x < width; ++x) {
                int32_t count = 0;
                int16_t* down = n.stencils.down[d][x];
                WindowCells(d, x, n.reach, width, height, n.radii[kFamily[d]].radius[0], [&](int64_t at) {
                    // The cell lies inside the image: its column is x + dx.
                    const int64_t dx = ((at % width) + width + x) % width - x, dy = (at - dx) / width;
                    down[count++] = static_cast<int16_t>(dx * n.pitch + dy);
                });
                n.stencils.count[d][x] = count;
            }
        }
    }
    n.finish = &finish;
    n.pixels = pixels;
    n.reference = reference;

    const int64_t runWords = vertical ? RunWords(width, height, n.longest, layout.rows) : 0;
    const int64_t runsPerBlock = vertical ? space.blockWords / runWords : 0;
    const bool wide = UseWideVectors();
    (void)wide;
    const int64_t runs = (int64_t{height} + layout.rows - 1) / layout.rows;
    KV_PARALLEL_FOR
    for (int64_t run = 0; run < runs; ++run) {
        const int64_t y0 = run * layout.rows, y1 = std::min<int64_t>(height, y0 + layout.rows);
        uint32_t* sums = nullptr;
        if (vertical) {
            const int64_t slot = ThreadIndex();
            sums = space.blocks[slot / runsPerBlock] + (slot % runsPerBlock) * runWords;
        }
#if KV_X86
        if (wide) {
            wide::NarrowRun(n, y0, y1, sums);
            continue;
        }
#endif
        baseline::NarrowRun(n, y0, y1, sums);
    }
}

}  // namespace kv
