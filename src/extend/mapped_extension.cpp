// Checked bit for bit against kv::model::Extend (tests/support/models/extend_model.h)
// and the finishing models in tests/extend/test_fused_passes.cpp, the tiles under
// every tile size, thread count and vector form.

#include <algorithm>
#include <cmath>

#include "base/cpu.h"

#if KV_X86
#include <immintrin.h>
#endif

#include "base/parallel.h"
#include "extend/extend.h"
#include "extend/lanes.h"
#include "finish/finish.h"

namespace kv {

// With a map every pixel has a radius of its own, so the windows cannot
// slide from pixel to pixel. The drawing goes tile by tile where the tiles'
// work space fits the spare blocks (ExtendAndFinishMappedTiles, below);
// otherwise, by planes: each enabled pass first forms its running sums, each
// in a block of its own; then one loop over the rows works out a row's means
// of every direction from those sums, merges them in direction order and
// finishes the row into the pixels, so that no stroke plane is stored and
// each row of sums is read while it is still in the cache of its neighbours.

namespace {

constexpr int64_t kSpan = 1024;  // pixels of a row worked out together, on the stack

// The radii of direction d's pass.
const PassRadii& RadiiOf(const MappedTables& tables, int d) {
    return d < 2 ? tables.axis : (d < 4 ? tables.diagonal : tables.slope[d - 4].radii);
}

}  // namespace

void PrepareMappedTables(MappedTables* tables, int32_t lineLength, int32_t diagonalRadius, int32_t slopeRadius,
                         int32_t width, int32_t height, const int32_t* mapWeights) {
    PreparePassRadii(&tables->axis, lineLength, mapWeights);
    PreparePassRadii(&tables->diagonal, diagonalRadius, mapWeights);
    // The four slopes share one radius, so their radii are the same.
    PreparePassRadii(&tables->slope[0].radii, slopeRadius, mapWeights);
    for (int d = 4; d < 8; ++d) {
        tables->slope[d - 4].orientation = SlopeOrientation(d, width, height);
        if (d > 4) tables->slope[d - 4].radii = tables->slope[0].radii;
    }
    for (int d = 0; d < 8; ++d) {
        const PassRadii& radii = RadiiOf(*tables, d);
        int32_t longest = 0;
        for (int k = 0; k <= kMaxMapWeight; ++k) longest = std::max(longest, radii.radius[k]);
        tables->longest[d] = longest;
    }
}

void PrepareMappedWindows(MappedTables* tables, int32_t width) {
    for (SlopeMeansTables& slope : tables->slope) PrepareSlopeWindows(&slope);
    const int64_t w = width;
    // One cell step along each straight line.
    const int64_t step[4] = {w, 1, w + 1, w - 1};
    for (int d = 0; d < 8; ++d) {
        const PassRadii& radii = RadiiOf(*tables, d);
        for (int k = 0; k <= kMaxMapWeight; ++k) {
            const int64_t r = radii.radius[k];
            MappedTables::Terms& t = tables->terms[d][k];
            if (d < 4) {
                t = {r * step[d], 0, 0, -(r + 1) * step[d]};
            } else {
                const SlopeWindow& win = tables->slope[d - 4].windows[k];
                t = win.even ? MappedTables::Terms{win.end, win.first, win.first, win.first}
                             : MappedTables::Terms{win.lastWhole, win.end, win.upper, win.before};
            }
        }
    }
}

namespace {

// The pixels [ia, ib) of row y whose windows lie inside the image for every
// radius up to R, as the terms of MappedTables assume.
void InteriorOfRow(int d, int64_t R, int64_t width, int64_t height, int64_t y, int64_t* ia, int64_t* ib) {
    int64_t xLo = 0, xHi = width - 1, yLo = 0, yHi = height - 1;  // inclusive
    switch (d) {
        case 0:
            yLo = R + 1, yHi = height - 1 - R;
            break;
        case 1:
            xLo = R + 1, xHi = width - 1 - R;
            break;
        case 2:
            xLo = yLo = R + 1, xHi = width - 1 - R, yHi = height - 1 - R;
            break;
        case 3:
            xLo = R, xHi = width - 2 - R, yLo = R + 1, yHi = height - 1 - R;
            break;
        default: {
            // Positions b in [R + 1, positions − 1 − R], lanes a in [(R + 1) / 2, lanes − 2 − R / 2].
            const bool lanesAreRows = d == 4 || d == 7;
            const int64_t positions = lanesAreRows ? width : height, lanes = lanesAreRows ? height : width;
            const int64_t bLo = R + 1, bHi = positions - 1 - R, aLo = (R + 1) / 2, aHi = lanes - 2 - R / 2;
            // Columns run with b (direction 4), with a (5), or against either (6, 7).
            const int64_t cLo = lanesAreRows ? bLo : aLo, cHi = lanesAreRows ? bHi : aHi;
            yLo = lanesAreRows ? aLo : bLo, yHi = lanesAreRows ? aHi : bHi;
            const bool mirrored = d == 6 || d == 7;
            xLo = mirrored ? width - 1 - cHi : cLo;
            xHi = mirrored ? width - 1 - cLo : cHi;
            break;
        }
    }
    if (y < yLo || y > yHi || xLo > xHi) {
        *ia = *ib = 0;
        return;
    }
    *ia = std::max<int64_t>(0, xLo);
    *ib = std::min<int64_t>(width, xHi + 1);
    if (*ia >= *ib) *ia = *ib = 0;
}

// True when the window of radius r of pixel (x, y) lies inside the image as
// the terms of MappedTables assume: its end, and the cell before its start.
inline bool WindowInside(int d, int64_t r, int64_t width, int64_t height, int64_t x, int64_t y) {
    switch (d) {
        case 0:
            return y >= r + 1 && y + r <= height - 1;
        case 1:
            return x >= r + 1 && x + r <= width - 1;
        case 2:
            return x >= r + 1 && y >= r + 1 && x + r <= width - 1 && y + r <= height - 1;
        case 3:
            return x >= r && x + r + 1 <= width - 1 && y >= r + 1 && y + r <= height - 1;
        default: {
            const bool lanesAreRows = d == 4 || d == 7;
            const int64_t column = d == 6 || d == 7 ? width - 1 - x : x;
            const int64_t a = lanesAreRows ? y : column, b = lanesAreRows ? column : y;
            const int64_t positions = lanesAreRows ? width : height, lanes = lanesAreRows ? height : width;
            return b >= r + 1 && b + r <= positions - 1 && a >= (r + 1) / 2 && a + r / 2 + 1 <= lanes - 1;
        }
    }
}

}  // namespace

void ExtendAndFinishMapped(const uint32_t* codes, uint32_t mask, int32_t mergeMode, int32_t width, int32_t height,
                           const int32_t* mapWeights, const MappedTables& tables, const FinishTables& finish,
                           uint8_t* pixels, const uint32_t* reference, uint32_t* const sums[8]) {
    if (width < 1 || height < 1) return;
    // The running sums of every enabled pass, their bands dealt out in one
    // loop, so that the short bands of one pass even out the long ones of another.
    int64_t firstBand[9];
    firstBand[0] = 0;
    for (int d = 0; d < 8; ++d) {
        int64_t bands = 0;
        if (mask & (1u << d)) {
            switch (d) {
                case 0:
                    bands = ColumnSumBands(width, height);
                    break;
                case 1:
                    bands = RowSumBands(width, height);
                    break;
                case 2:
                case 3:
                    bands = DiagonalSumBands(width, height);
                    break;
                default:
                    bands = SlopeSumBands(tables.slope[d - 4].orientation);
                    break;
            }
        }
        firstBand[d + 1] = firstBand[d] + bands;
    }
    KV_PARALLEL_FOR_INTERLEAVED
    for (int64_t item = 0; item < firstBand[8]; ++item) {
        int d = 0;
        while (item >= firstBand[d + 1]) ++d;
        const int64_t band = item - firstBand[d];
        const CodedCells cells{codes, static_cast<uint32_t>(d)};
        switch (d) {
            case 0:
                ColumnSumBand(cells, sums[0], width, height, band);
                break;
            case 1:
                RowSumBand(cells, sums[1], width, height, band);
                break;
            case 2:
                DiagonalSumBand(cells, sums[2], width, height, +1, band);
                break;
            case 3:
                DiagonalSumBand(cells, sums[3], width, height, -1, band);
                break;
            default:
                SlopeSumBand(cells, tables.slope[d - 4].orientation, sums[d], band);
                break;
        }
    }

    const int64_t spans = (int64_t{width} + kSpan - 1) / kSpan;
    KV_PARALLEL_FOR
    for (int64_t k = 0; k < height * spans; ++k) {
        const int64_t y = k / spans, xa = (k % spans) * kSpan, xb = std::min<int64_t>(width, xa + kSpan);
        const int64_t n = xb - xa;
        uint32_t stroke[kSpan], means[kSpan];
        // Merging into 0 gives the mean itself under either rule.
        for (int64_t i = 0; i < n; ++i) stroke[i] = 0;
        int32_t weight[kSpan];
        for (int64_t i = 0; i < n; ++i) weight[i] = mapWeights[y * width + xa + i];
        for (int d = 0; d < 8; ++d) {
            if (!(mask & (1u << d))) continue;
            const CodedCells cells{codes, static_cast<uint32_t>(d)};
            // Pixels whose windows lie inside the image whatever their
            // weight take their terms from the table; the rest go the long way.
            int64_t ia, ib;
            InteriorOfRow(d, tables.longest[d], width, height, y, &ia, &ib);
            ia = std::clamp(ia, xa, xb);
            ib = std::clamp(ib, ia, xb);
            auto edge = [&](int64_t from, int64_t to) {
                if (from >= to) return;
                uint32_t* out = means + (from - xa);
                switch (d) {
                    case 0:
                        VerticalMeans(sums[0], tables.axis, width, height, y, from, to, out);
                        break;
                    case 1:
                        HorizontalMeans(sums[1], tables.axis, width, y, from, to, out);
                        break;
                    case 2:
                        DiagonalMeansOfRow(sums[2], tables.diagonal, width, height, +1, y, from, to, out);
                        break;
                    case 3:
                        DiagonalMeansOfRow(sums[3], tables.diagonal, width, height, -1, y, from, to, out);
                        break;
                    default:
                        SlopeMeansOfRow(cells, tables.slope[d - 4], sums[d], width, y, from, to, out);
                        break;
                }
            };
            const uint32_t* T = sums[d];
            const MappedTables::Terms* terms = tables.terms[d];
            const PassRadii& radii = RadiiOf(tables, d);
            auto fromTable = [&](int64_t x) {
                const int64_t p = y * width + x;
                const int32_t k = weight[x - xa];
                const MappedTables::Terms& t = terms[k];
                if (d < 4) {
                    means[x - xa] = Divide(T[p + t.a] - T[p + t.d], radii.divisor[k]);
                } else {
                    const uint32_t sum = T[p + t.a] + cells[p + t.b] + cells[p + t.c] - T[p + t.d];
                    means[x - xa] = Divide(sum >> 1, radii.divisor[k]);
                }
            };
            // Near the edges a pixel whose own window still lies inside
            // takes the table as well.
            auto nearEdge = [&](int64_t from, int64_t to) {
                for (int64_t x = from; x < to; ++x) {
                    if (WindowInside(d, radii.radius[weight[x - xa]], width, height, x, y)) {
                        fromTable(x);
                    } else {
                        edge(x, x + 1);
                    }
                }
            };
            nearEdge(xa, ia);
            nearEdge(ib, xb);
            for (int64_t x = ia; x < ib; ++x) fromTable(x);
            for (int64_t i = 0; i < n; ++i) stroke[i] = MergeStroke(stroke[i], means[i], mergeMode);
        }
        const int64_t p = y * width + xa;
        FinishRow(finish, stroke, n, pixels + 4 * p, reference + p);
    }
}

// Tile by tile. Within a tile every line that a window of any radius the map
// gives can reach is summed afresh from where it enters the tile's halo, so a
// window's sum is still one running sum minus another on the same line, and
// unsigned 32-bit wrapping makes the restarted sums give the same difference.
// Cells outside the image count 0, which clips every window as the passes do.

namespace {

// The buffer of one direction for a tile: `left`, `right`, `top` and `bottom`
// cells of halo, rows of `stride` entries, `rows` of them; `step` entries
// from a cell to the next whole-lane point of its line; for the slopes the
// sums up to the point after each cell follow at `hOffset`.
struct TileFrame {
    int64_t left, right, top, bottom;
    int64_t stride, rows, step, hOffset;
};

// What the tiles' means look up per map weight, for each pass: the divisor
// 2r + 1 of its radius in the form whose quotients take 32-bit products only,
// the first and the last weight of the run of weights around it that give
// the same radius, and the largest radius of any weight up to it (radii that wrap
// fall as well as rise with the weight), which bounds a tile's halo by its
// heaviest pixel. One set for each family of directions (kFamily), which
// share their radii.
struct TileTables {
    Divisor32 narrow[3][kMaxMapWeight + 1];
    int32_t firstOfRadius[3][kMaxMapWeight + 1];
    int32_t lastOfRadius[3][kMaxMapWeight + 1];
    int32_t longestUpTo[3][kMaxMapWeight + 1];
};

// In whole cache lines, so that the threads' space after it starts on one.
constexpr int64_t kTableWords = (sizeof(TileTables) + 63) / 64 * 16;

void FillTileTables(TileTables* t, const MappedTables& tables) {
    constexpr int kFirstOfFamily[3] = {0, 2, 4};
    for (int f = 0; f < 3; ++f) {
        const PassRadii& radii = RadiiOf(tables, kFirstOfFamily[f]);
        for (int k = 0; k <= kMaxMapWeight; ++k) {
            const bool same = k > 0 && radii.radius[k] == radii.radius[k - 1];
            t->narrow[f][k] =
                same ? t->narrow[f][k - 1] : MakeDivisor32(2u * static_cast<uint32_t>(radii.radius[k]) + 1u);
            t->firstOfRadius[f][k] = same ? t->firstOfRadius[f][k - 1] : k;
        }
        for (int k = kMaxMapWeight; k >= 0; --k) {
            const bool last = k == kMaxMapWeight || radii.radius[k + 1] != radii.radius[k];
            t->lastOfRadius[f][k] = last ? k : t->lastOfRadius[f][k + 1];
        }
        for (int k = 0; k <= kMaxMapWeight; ++k)
            t->longestUpTo[f][k] = k > 0 ? std::max(t->longestUpTo[f][k - 1], radii.radius[k]) : radii.radius[0];
    }
}

// How far a window can reach and still meet a cell of the image: a radius
// beyond this sums the same samples, so the buffers need no more halo.
int64_t ReachOf(int d, int64_t width, int64_t height) {
    const int64_t span = std::max(width, height);
    return d < 4 ? span : 2 * span + 2;
}

// The halo of direction d around a tile for radii up to R, and the buffer
// of that size for tiles of `columns` × `rows`.
TileFrame FrameOf(int d, int64_t R, int64_t columns, int64_t rows) {
    TileFrame f{};
    const int64_t fore = R / 2, back = R / 2 + 1;  // whole-lane steps a slope's window spans
    switch (d) {
        case 0:
            f.top = R + 1, f.bottom = R;
            break;
        case 1:
            f.left = R + 1, f.right = R;
            break;
        case 2:
            f.left = f.top = R + 1, f.right = f.bottom = R;
            break;
        case 3:
            f.right = f.top = R + 1, f.left = f.bottom = R;
            break;
        case 4:
            f.left = 2 * back, f.right = 2 * fore, f.top = back, f.bottom = fore;
            break;
        case 5:
            f.left = back, f.right = fore, f.top = 2 * back, f.bottom = 2 * fore;
            break;
        case 6:
            f.left = fore, f.right = back, f.top = 2 * back, f.bottom = 2 * fore;
            break;
        default:
            f.left = 2 * fore, f.right = 2 * back, f.top = back, f.bottom = fore;
            break;
    }
    static const int64_t steps[8][2] = {{0, 1}, {1, 0}, {1, 1}, {-1, 1}, {2, 1}, {1, 2}, {-1, 2}, {-2, 1}};
    f.stride = columns + f.left + f.right;
    f.rows = rows + f.top + f.bottom;
    f.step = steps[d][1] * f.stride + steps[d][0];
    f.hOffset = d < 4 ? 0 : f.stride * f.rows;
    return f;
}

// What the buffers of every enabled direction add around a tile for the
// longest radius the map gives: columns (`across`) and rows (`down`) of halo,
// and how many buffers of that frame (0 where the direction is off). The same
// for every layout, so the search below works it out once.
struct TileHalos {
    int64_t reach[8];
    int64_t across[8], down[8], planes[8];
};

TileHalos HalosOf(int64_t width, int64_t height, uint32_t mask, const MappedTables& tables) {
    TileHalos h{};
    for (int d = 0; d < 8; ++d) {
        h.reach[d] = ReachOf(d, width, height);
        if (!(mask & (1u << d))) continue;
        const TileFrame f = FrameOf(d, std::min<int64_t>(tables.longest[d], h.reach[d]), 0, 0);
        h.across[d] = f.stride;
        h.down[d] = f.rows;
        h.planes[d] = d < 4 ? 1 : 2;
    }
    return h;
}

struct TileWork {
    int64_t bufferWords;   // the largest buffer of an enabled direction
    int64_t groupsOffset;  // where the lightest and heaviest weight of each group of eight lie
    int64_t perThread;     // buffer, the tile's strokes, four rows of a plane and the groups' weights
    int64_t bufferCells;   // the cells of all enabled directions' buffers, for the cost
};

TileWork WorkOf(const TileHalos& h, int64_t columns, int64_t rows) {
    TileWork w{};
    int64_t widest = 0;
    for (int d = 0; d < 8; ++d) {
        if (h.planes[d] == 0) continue;
        const int64_t stride = columns + h.across[d];
        const int64_t words = stride * (rows + h.down[d]) * h.planes[d];
        w.bufferWords = std::max(w.bufferWords, words);
        w.bufferCells += words;
        widest = std::max(widest, stride);
    }
    w.groupsOffset = w.bufferWords + columns * rows + 4 * (widest + 4);
    w.perThread = w.groupsOffset + (columns + 7) / 8 * rows;
    return w;
}

// Where the threads' work space lies: in the first block after the caller's
// words and the tiles' tables (`head`, in whole cache lines), then whole
// chunks of `perThread` words in every block.
struct Chunks {
    int64_t tablesAt, head, inFirst, perBlock, count;
};

int64_t TablesAt(int64_t callerWords) { return (callerWords + 15) / 16 * 16; }

Chunks ChunksOf(const SweepSpace& space, int64_t perThread, int64_t callerWords) {
    Chunks c{0, 0, 0, 0, 0};
    if (perThread <= 0 || space.blockCount < 1 || callerWords < 0) return c;
    c.tablesAt = TablesAt(callerWords);
    c.head = c.tablesAt + kTableWords;
    if (space.blockWords < c.head) return c;
    c.inFirst = (space.blockWords - c.head) / perThread;
    c.perBlock = space.blockWords / perThread;
    c.count = c.inFirst + (space.blockCount - 1) * c.perBlock;
    return c;
}

uint32_t* ChunkAt(const SweepSpace& space, const Chunks& c, int64_t perThread, int64_t k) {
    if (k < c.inFirst) return space.blocks[0] + c.head + k * perThread;
    k -= c.inFirst;
    return space.blocks[1 + k / c.perBlock] + (k % c.perBlock) * perThread;
}

}  // namespace

namespace baseline {
#define KV_TARGET
#define KV_WIDE 0
#include "extend/mapped_tile_kernel.inl"
#undef KV_WIDE
#undef KV_TARGET
}  // namespace baseline

#if KV_X86
namespace wide {
#define KV_TARGET __attribute__((target("avx2")))
#define KV_WIDE 1
#include "extend/mapped_tile_kernel.inl"
#undef KV_WIDE
#undef KV_TARGET
}  // namespace wide
#endif

// Tiles trade the halo, summed again by every tile, against the share of the
// slowest thread and the cache a thread's buffers take; the figures are
// rough timings in nanoseconds. The estimate takes every tile's halo at the
// longest radius the map can give, but a tile's own halo follows the
// heaviest weight inside it, so tiles differ with the map and the static
// schedule waits for the thread whose tiles hold the heaviest. Where the
// estimate would give each of several threads a single tile (long windows on
// large images), nothing evens that out, and the best layout of at least four
// tiles a thread is taken instead, unless the estimate puts it at more than
// twice the cost.
MappedTileLayout ChooseMappedTiles(int32_t width, int32_t height, int threads, uint32_t mask,
                                   const MappedTables& tables, const SweepSpace& space, int64_t callerWords) {
    if (width < 1 || height < 1 || threads < 1) return MappedTileLayout{0, 0};
    constexpr double kSumCell = 0.6, kMean = 1.2, kPixel = 5.0, kTileRow = 60.0;
    constexpr double kCacheBytes = 384.0 * 1024;  // beyond this a thread's buffers leave its own cache
    int enabled = 0;
    for (int d = 0; d < 8; ++d) enabled += (mask >> d) & 1u;
    constexpr int64_t kTilesPerThread = 4;
    MappedTileLayout best{0, 0}, bestShared{0, 0};
    double bestCost = -1, bestSharedCost = -1;
    const TileHalos halos = HalosOf(width, height, mask, tables);
    const int64_t mostBands = std::min<int64_t>(width, 64), mostRuns = std::min<int64_t>(height, 256);
    // Each height of tile once, from the fewest runs of rows that give it.
    int64_t tileRows[256], runsOf[256], heights = 0;
    for (int64_t runs = 1; runs <= mostRuns; ++runs) {
        const int64_t rows = (height + runs - 1) / runs;
        if ((height + rows - 1) / rows != runs) continue;
        tileRows[heights] = rows;
        runsOf[heights++] = runs;
    }
    for (int64_t bands = 1; bands <= mostBands; ++bands) {
        const int64_t columns = (width + bands - 1) / bands;
        if ((width + columns - 1) / columns != bands) continue;  // the same tiles as fewer bands
        // WorkOf's bufferCells, rows × perRow + fixed, without its loop over
        // the directions for every height.
        int64_t perRow = 0, fixed = 0;
        for (int d = 0; d < 8; ++d) {
            perRow += (columns + halos.across[d]) * halos.planes[d];
            fixed += (columns + halos.across[d]) * halos.down[d] * halos.planes[d];
        }
        for (int64_t k = 0; k < heights; ++k) {
            const int64_t rows = tileRows[k], runs = runsOf[k];
            const int64_t tiles = bands * runs;
            double tile =
                (rows * perRow + fixed) * kSumCell + columns * rows * (enabled * kMean + kPixel) + rows * kTileRow;
            const double rounds = static_cast<double>((tiles + threads - 1) / threads);
            const bool shared = tiles >= kTilesPerThread * threads;
            // The cache's penalty below only adds: a layout that costs no less
            // than both bests without it cannot take either's place.
            if (bestCost >= 0 && rounds * tile >= bestCost &&
                (!shared || (bestSharedCost >= 0 && rounds * tile >= bestSharedCost)))
                continue;
            const TileWork w = WorkOf(halos, columns, rows);
            const int64_t workers = std::min<int64_t>(threads, tiles);
            if (workers > ChunksOf(space, w.perThread, callerWords).count) continue;
            // Each doubling beyond the cache adds the tile's cost once more.
            if (w.perThread * 4.0 > kCacheBytes) tile *= 1.0 + std::log2(w.perThread * 4.0 / kCacheBytes);
            const double cost = rounds * tile;
            if (bestCost < 0 || cost < bestCost) {
                bestCost = cost;
                best = MappedTileLayout{columns, rows};
            }
            if (shared && (bestSharedCost < 0 || cost < bestSharedCost)) {
                bestSharedCost = cost;
                bestShared = MappedTileLayout{columns, rows};
            }
        }
    }
    const int64_t bestTiles =
        best.columns > 0 ? ((width + best.columns - 1) / best.columns) * ((height + best.rows - 1) / best.rows) : 0;
    const bool oneEach = threads > 1 && bestTiles > 0 && bestTiles <= threads;
    return oneEach && bestSharedCost >= 0 && bestSharedCost <= 2 * bestCost ? bestShared : best;
}

int64_t MappedTileHeadWords(int64_t callerWords) { return TablesAt(callerWords) + kTableWords; }

int64_t MappedTileWords(int32_t width, int32_t height, uint32_t mask, const MappedTables& tables,
                        const MappedTileLayout& layout) {
    return WorkOf(HalosOf(width, height, mask, tables), layout.columns, layout.rows).perThread;
}

void ExtendAndFinishMappedTiles(const uint32_t* codes, uint32_t mask, int32_t mergeMode, int32_t width, int32_t height,
                                const int32_t* mapWeights, const MappedTables& tables, const FinishTables& finish,
                                uint8_t* pixels, const uint32_t* reference, const MappedTileLayout& layout,
                                const SweepSpace& space, int64_t callerWords) {
    if (width < 1 || height < 1 || layout.columns < 1 || layout.rows < 1) return;
    const TileHalos halos = HalosOf(width, height, mask, tables);
    const TileWork w = WorkOf(halos, layout.columns, layout.rows);
    const Chunks chunks = ChunksOf(space, w.perThread, callerWords);
    TileTables* shared = reinterpret_cast<TileTables*>(space.blocks[0] + chunks.tablesAt);
    FillTileTables(shared, tables);
    const int64_t bands = (int64_t{width} + layout.columns - 1) / layout.columns;
    const int64_t runs = (int64_t{height} + layout.rows - 1) / layout.rows;
    const bool wide = UseWideVectors();
    (void)wide;
    KV_PARALLEL_FOR
    for (int64_t tile = 0; tile < bands * runs; ++tile) {
        const int64_t x0 = (tile % bands) * layout.columns, n = std::min<int64_t>(layout.columns, width - x0);
        const int64_t y0 = (tile / bands) * layout.rows, y1 = std::min<int64_t>(height, y0 + layout.rows);
        // This thread's work space: a thread works through its tiles one after another.
        const int64_t k = ThreadIndex();
        uint32_t* own = ChunkAt(space, chunks, w.perThread, k);
#if KV_X86
        if (wide) {
            wide::MappedTile(codes, mask, mergeMode, width, height, mapWeights, tables, *shared, halos.reach, finish,
                             pixels, reference, own, w.bufferWords, w.groupsOffset, layout.columns, layout.rows, x0, n,
                             y0, y1);
            continue;
        }
#endif
        baseline::MappedTile(codes, mask, mergeMode, width, height, mapWeights, tables, *shared, halos.reach, finish,
                             pixels, reference, own, w.bufferWords, w.groupsOffset, layout.columns, layout.rows, x0, n,
                             y0, y1);
    }
}

}  // namespace kv
