// Line extension: box means along each of the eight directions, merged into
// the stroke plane.
//
// Every pass reads its direction plane, overwrites the scratch plane with
// running sums (unsigned 32-bit, wrapping) and merges clipped box means into
// the stroke plane. `mapWeights` is null when no map applies; otherwise it
// holds a weight 0..765 for each of the width × height pixels.
#pragma once

#include <cstdint>

#include "base/arith.h"
#include "base/line_code.h"

namespace kv {

constexpr int32_t kMaxMapWeight = 765;

// The directions that share one radius, and so one table of radii: the
// axes (0, 1), the diagonals (2, 3) and the slopes (4 to 7).
constexpr int kFamily[8] = {0, 0, 1, 1, 2, 2, 2, 2};

// A negative radius counts as 0: each pixel then receives its own value.
inline int32_t ClampRadius(int32_t radius) { return radius < 0 ? 0 : radius; }

// Per-pixel radius of a pass whose radius is `radius` (already 0 or more).
inline int32_t EffectiveRadius(int32_t radius, const int32_t* mapWeights, int64_t p) {
    if (mapWeights == nullptr) return radius;
    uint32_t product = static_cast<uint32_t>(mapWeights[p]) * static_cast<uint32_t>(radius);
    return static_cast<int32_t>(product / 765u);
}

// The value to store when `fresh` is merged into `old`: screen for mode 1,
// otherwise the larger of the two.
inline uint32_t MergeStroke(uint32_t old, uint32_t fresh, int32_t mergeMode) {
    if (mergeMode == 1) return kFullScaleU - ((((kFullScaleU - old) >> 8) * (kFullScaleU - fresh)) / 255u);
    return old > fresh ? old : fresh;
}

// Lanes and positions of one of the slope directions 4 to 7: position k of
// lane N is the pixel start + N × laneStep + k × step, for N below `lanes`
// and k below `positions`.
struct Orientation {
    int32_t start, laneStep, step, lanes, positions;
};

Orientation SlopeOrientation(int direction, int32_t width, int32_t height);

// The cells of one direction plane, read from the plane itself or from the
// line codes of the fused extraction: the passes take either.
struct PlaneCells {
    const uint32_t* plane;
    uint32_t operator[](int64_t p) const { return plane[p]; }
};
struct CodedCells {
    const uint32_t* codes;
    uint32_t direction;
    uint32_t operator[](int64_t p) const { return DirectionValue(codes[p], direction); }
};

void ExtendVertical(const uint32_t* plane, uint32_t* scratch, uint32_t* stroke, int32_t lineLength, int32_t width,
                    int32_t height, const int32_t* mapWeights);
void ExtendHorizontal(const uint32_t* plane, uint32_t* scratch, uint32_t* stroke, int32_t lineLength, int32_t mergeMode,
                      int32_t width, int32_t height, const int32_t* mapWeights);
void ExtendDiagonal(const uint32_t* plane, uint32_t* scratch, uint32_t* stroke, int32_t radius, int32_t mergeMode,
                    int32_t width, int32_t height, const int32_t* mapWeights);
void ExtendAntiDiagonal(const uint32_t* plane, uint32_t* scratch, uint32_t* stroke, int32_t radius, int32_t mergeMode,
                        int32_t width, int32_t height, const int32_t* mapWeights);
void ExtendSlope(const uint32_t* plane, const Orientation& orientation, int32_t radius, uint32_t* stroke,
                 uint32_t* scratch, int32_t mergeMode, const int32_t* mapWeights);

// The same passes over direction plane `cells.direction` of the line codes.
void ExtendVertical(CodedCells cells, uint32_t* scratch, uint32_t* stroke, int32_t lineLength, int32_t width,
                    int32_t height, const int32_t* mapWeights);
void ExtendHorizontal(CodedCells cells, uint32_t* scratch, uint32_t* stroke, int32_t lineLength, int32_t mergeMode,
                      int32_t width, int32_t height, const int32_t* mapWeights);
void ExtendDiagonal(CodedCells cells, uint32_t* scratch, uint32_t* stroke, int32_t radius, int32_t mergeMode,
                    int32_t width, int32_t height, const int32_t* mapWeights);
void ExtendAntiDiagonal(CodedCells cells, uint32_t* scratch, uint32_t* stroke, int32_t radius, int32_t mergeMode,
                        int32_t width, int32_t height, const int32_t* mapWeights);
void ExtendSlope(CodedCells cells, const Orientation& orientation, int32_t radius, uint32_t* stroke, uint32_t* scratch,
                 int32_t mergeMode, const int32_t* mapWeights);

// The radius and divisor 2r + 1 for each pixel of a pass: one pair when there
// is no map, otherwise one pair per map weight.
struct PassRadii {
    const int32_t* weights;
    int32_t radius[kMaxMapWeight + 1];
    Divisor divisor[kMaxMapWeight + 1];
};

void PreparePassRadii(PassRadii* radii, int32_t radius, const int32_t* mapWeights);

inline int32_t RadiusAt(const PassRadii& radii, int64_t p) {
    return radii.weights == nullptr ? radii.radius[0] : radii.radius[radii.weights[p]];
}
inline Divisor DivisorAt(const PassRadii& radii, int64_t p) {
    return radii.weights == nullptr ? radii.divisor[0] : radii.divisor[radii.weights[p]];
}

struct FinishTables;

// The passes in two halves, for drawings with a map, which form every pass's
// running sums first and then merge the means of each row at once. ...Sums
// fill a plane of running sums of one direction plane; ...Means write the
// means of the pixels [xa, xb) of row y into means[0 .. xb − xa − 1].
void ColumnSums(CodedCells cells, uint32_t* sums, int32_t width, int32_t height);
void VerticalMeans(const uint32_t* sums, const PassRadii& radii, int32_t width, int32_t height, int64_t y, int64_t xa,
                   int64_t xb, uint32_t* means);
void RowSums(CodedCells cells, uint32_t* sums, int32_t width, int32_t height);
void HorizontalMeans(const uint32_t* sums, const PassRadii& radii, int32_t width, int64_t y, int64_t xa, int64_t xb,
                     uint32_t* means);
// The same running sums in independent bands, so that the bands of every
// pass can share one parallel loop: ...SumBands says how many there are.
int64_t ColumnSumBands(int32_t width, int32_t height);
void ColumnSumBand(CodedCells cells, uint32_t* sums, int32_t width, int32_t height, int64_t band);
int64_t RowSumBands(int32_t width, int32_t height);
void RowSumBand(CodedCells cells, uint32_t* sums, int32_t width, int32_t height, int64_t band);
int64_t DiagonalSumBands(int32_t width, int32_t height);
void DiagonalSumBand(CodedCells cells, uint32_t* sums, int32_t width, int32_t height, int dx, int64_t band);
// dx = +1 for direction 2, −1 for direction 3.
void DiagonalSums(CodedCells cells, uint32_t* sums, int32_t width, int32_t height, int dx);
void DiagonalMeansOfRow(const uint32_t* sums, const PassRadii& radii, int32_t width, int32_t height, int dx, int64_t y,
                        int64_t xa, int64_t xb, uint32_t* means);

// Where the terms of a slope cell's window lie, as offsets from the cell's own
// pixel, for one radius; and everything the means of one slope pass need.
struct SlopeWindow {
    bool even;
    int64_t end, first;                // even: T[end] + 2 P[first] − T[first]
    int64_t lastWhole, upper, before;  // odd: T[lastWhole] + P[end] + P[upper] − T[before]
};
struct SlopeMeansTables {
    Orientation orientation;
    PassRadii radii;
    SlopeWindow windows[kMaxMapWeight + 1];  // one per radius the map can give
};
// The windows of every radius of `tables->radii` along `tables->orientation`.
void PrepareSlopeWindows(SlopeMeansTables* tables);
void SlopeSums(CodedCells cells, const Orientation& orientation, uint32_t* sums);
int64_t SlopeSumBands(const Orientation& orientation);
void SlopeSumBand(CodedCells cells, const Orientation& orientation, uint32_t* sums, int64_t band);
void SlopeMeansOfRow(CodedCells cells, const SlopeMeansTables& tables, const uint32_t* sums, int32_t width, int64_t y,
                     int64_t xa, int64_t xb, uint32_t* means);

// All enabled passes of a drawing with a map, merged and finished row by row
// straight into the pixels: the running sums of direction d go to sums[d].
// MappedTables is large (the radius and window of every map weight for every
// pass), so the caller keeps it in a block.
struct MappedTables {
    PassRadii axis, diagonal;
    SlopeMeansTables slope[4];  // directions 4 to 7
    // Where the terms of a window lie, as offsets from the pixel, for every
    // map weight, for pixels whose windows lie inside the image whatever
    // their weight: T[p + a] + P[p + b] + P[p + c] − T[p + d], with no P
    // terms for the straight lines.
    struct Terms {
        int64_t a, b, c, d;
    } terms[8][kMaxMapWeight + 1];
    int32_t longest[8];  // the largest radius the map can give each pass
};
// The radii, divisors and orientations of every pass, and `longest`: what
// both drawings with a map read. PrepareMappedWindows adds the slopes'
// windows and the terms, which only the drawing by planes reads, so that the
// tiles go without their cost.
void PrepareMappedTables(MappedTables* tables, int32_t lineLength, int32_t diagonalRadius, int32_t slopeRadius,
                         int32_t width, int32_t height, const int32_t* mapWeights);
void PrepareMappedWindows(MappedTables* tables, int32_t width);
void ExtendAndFinishMapped(const uint32_t* codes, uint32_t mask, int32_t mergeMode, int32_t width, int32_t height,
                           const int32_t* mapWeights, const MappedTables& tables, const FinishTables& finish,
                           uint8_t* pixels, const uint32_t* reference, uint32_t* const sums[8]);

// The same drawing tile by tile, without planes of running sums: each tile
// (`columns` × `rows` pixels, the last ones of a row or column of tiles
// smaller) forms each direction's running sums over itself and a halo of the
// largest radius, in work space of its thread carved out of spare blocks,
// merges the means into its own strokes and finishes its rows.
// ChooseMappedTiles gives columns 0 when no tile size fits the space.
struct MappedTileLayout {
    int64_t columns;
    int64_t rows;
};
struct SweepSpace;
// The first `callerWords` words of the first block stay the caller's (the
// drawing keeps its MappedTables there, so that they share fresh pages with
// the first threads' space); the tiles keep the tables they share after them,
// from the next cache line, ahead of the threads' work space.
MappedTileLayout ChooseMappedTiles(int32_t width, int32_t height, int threads, uint32_t mask,
                                   const MappedTables& tables, const SweepSpace& space, int64_t callerWords);
// Words the first block holds ahead of the threads' work space: the
// caller's, then the tiles' shared tables.
int64_t MappedTileHeadWords(int64_t callerWords);
// Words of work space one thread needs for tiles of the layout's size.
int64_t MappedTileWords(int32_t width, int32_t height, uint32_t mask, const MappedTables& tables,
                        const MappedTileLayout& layout);
void ExtendAndFinishMappedTiles(const uint32_t* codes, uint32_t mask, int32_t mergeMode, int32_t width, int32_t height,
                                const int32_t* mapWeights, const MappedTables& tables, const FinishTables& finish,
                                uint8_t* pixels, const uint32_t* reference, const MappedTileLayout& layout,
                                const SweepSpace& space, int64_t callerWords);

// All enabled passes of a drawing without a map in one sweep down the image,
// each row merged in direction order and finished straight into the pixels:
// the same pixels as the passes followed by the finishing stage. The image is
// cut into tiles, `bands` bands of columns by `segments` runs of rows, each
// swept from its top row down. Each thread keeps the rows of window sums of
// the tile it works on in `space`, rows of `widest` entries carved out of
// spare blocks. ChooseSweepLayout gives bands 0 when no layout fits them.
struct SweepLayout {
    int bands;
    int segments;
};
struct SweepSpace {
    uint32_t* const* blocks;
    int blockCount;
    int64_t blockWords;
};
SweepLayout ChooseSweepLayout(int32_t width, int32_t height, int threads, int32_t longestRadius, int enabledDirections,
                              const SweepSpace& space);
void ExtendAndFinish(const uint32_t* codes, uint32_t mask, int32_t lineLength, int32_t diagonalRadius,
                     int32_t slopeRadius, int32_t mergeMode, int32_t width, int32_t height, const SweepLayout& layout,
                     const FinishTables& finish, uint8_t* pixels, const uint32_t* reference, const SweepSpace& space);

// The drawing of images narrower than kNarrowDrawingWidth (below that, summing
// each window directly beats the running sums), with or without a map, in
// runs of `rows` rows: each window but the vertical ones summed directly over
// its few cells inside the image, the vertical ones from running sums of each
// run and its halo, kept in work space of its thread carved out of spare
// blocks. ChooseNarrowLayout gives rows 0 when the image is wider or the
// runs' sums do not fit the space.
constexpr int32_t kNarrowDrawingWidth = 24;
struct NarrowLayout {
    int64_t rows;
};
NarrowLayout ChooseNarrowLayout(int32_t width, int32_t height, int threads, uint32_t mask, int32_t lineLength,
                                const int32_t* mapWeights, const SweepSpace& space);
void ExtendAndFinishNarrow(const uint32_t* codes, uint32_t mask, int32_t lineLength, int32_t diagonalRadius,
                           int32_t slopeRadius, int32_t mergeMode, int32_t width, int32_t height,
                           const int32_t* mapWeights, const FinishTables& finish, uint8_t* pixels,
                           const uint32_t* reference, const NarrowLayout& layout, const SweepSpace& space);

}  // namespace kv
