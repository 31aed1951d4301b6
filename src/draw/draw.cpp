#include "draw/draw.h"

#include <algorithm>
#include <cstdlib>

#include "base/blocks.h"
#include "base/parallel.h"
#include "extend/extend.h"
#include "extract/extract.h"
#include "finish/finish.h"

namespace kv {

namespace {

void FreePlanes(uint32_t* planes[kPlanes]) {
    for (int i = 0; i < kPlanes; ++i) std::free(planes[i]);
}

void ClearPlane(uint32_t* plane, int64_t n) {
    KV_PARALLEL_FOR
    for (int64_t i = 0; i < n; ++i) plane[i] = 0;
}

}  // namespace

void DrawOnPlanes(const Derived& d, const DrawingArgs& args, uint32_t* planes[kPlanes], uint8_t* pixels, int32_t width,
                  int32_t height, const uint32_t* reference, const int32_t* mapWeights) {
    uint32_t* codes = planes[0];
    uint32_t* stroke = planes[1];
    uint32_t* scratch = planes[2];
    const uint32_t mask = args.directionMask;
    const int32_t merge = args.mergeMode;
    int32_t toneTable[kToneEntries] = {};  // filled only when a curve is needed

    if (d.strengthExponent != 1.0) BuildToneTable(toneTable, d.strengthExponent);
    ExtractLines(codes, toneTable, d.cutValue, d.strengthExponent, mask, d.scoreThreshold, width, height, pixels,
                 reference);

    FinishParams finish = d.finish;
    finish.toneTable = toneTable;
    // The strength curve is read only by the extraction: the output curve can
    // take the table now, whichever way the strokes are formed.
    if (finish.outputExponent != 1.0) BuildToneTable(toneTable, finish.outputExponent);
    FinishTables finishing;
    PrepareFinish(&finishing, finish);

    const int32_t longest =
        std::max({ClampRadius(args.lineLength), ClampRadius(d.diagonalRadius), ClampRadius(d.slopeRadius)});
    const int64_t blockWords = static_cast<int64_t>(width) * height;
    int enabledDirections = 0;
    for (int dir = 0; dir < 8; ++dir) enabledDirections += (mask >> dir) & 1u;
    // The sweep keeps its rows in the blocks the passes would otherwise use.
    const SweepSpace space{planes + 1, kPlanes - 1, blockWords};
    // Images a few pixels wide, with a map or without: each window summed over
    // its few cells inside the image.
    const NarrowLayout narrow =
        ChooseNarrowLayout(width, height, MaxThreads(), mask, args.lineLength, mapWeights, space);
    if (narrow.rows > 0) {
        ExtendAndFinishNarrow(codes, mask, args.lineLength, d.diagonalRadius, d.slopeRadius, merge, width, height,
                              mapWeights, finishing, pixels, reference, narrow, space);
        return;
    }
    const SweepLayout layout = mapWeights == nullptr
                                   ? ChooseSweepLayout(width, height, MaxThreads(), longest, enabledDirections, space)
                                   : SweepLayout{0, 0};
    if (layout.bands > 0) {
        ExtendAndFinish(codes, mask, args.lineLength, d.diagonalRadius, d.slopeRadius, merge, width, height, layout,
                        finishing, pixels, reference, space);
        return;
    }

    if (mapWeights != nullptr && blockWords * 4 >= static_cast<int64_t>(sizeof(MappedTables))) {
        // The tables head the first spare block, and the tiles' own tables and
        // the first threads' space follow them there: with huge pages, the
        // tables then take no 2 MiB page of their own. Blocks too small to hold
        // both tables (images of up to about 137,000 pixels) leave them the
        // last block.
        const int64_t tableWords = (static_cast<int64_t>(sizeof(MappedTables)) + 3) / 4;
        const bool headed = blockWords >= MappedTileHeadWords(tableWords);
        MappedTables* mapped = reinterpret_cast<MappedTables*>(headed ? planes[1] : planes[kPlanes - 1]);
        PrepareMappedTables(mapped, args.lineLength, d.diagonalRadius, d.slopeRadius, width, height, mapWeights);
        // Tile by tile in the blocks the running sums would otherwise fill.
        const SweepSpace tileSpace{planes + 1, kPlanes - 2, blockWords};
        const MappedTileLayout tiles =
            ChooseMappedTiles(width, height, MaxThreads(), mask, *mapped, tileSpace, headed ? tableWords : 0);
        if (tiles.columns > 0) {
            ExtendAndFinishMappedTiles(codes, mask, merge, width, height, mapWeights, *mapped, finishing, pixels,
                                       reference, tiles, tileSpace, headed ? tableWords : 0);
            return;
        }
        // The running sums of the eight passes in the eight blocks the tables leave.
        PrepareMappedWindows(mapped, width);
        ExtendAndFinishMapped(codes, mask, merge, width, height, mapWeights, *mapped, finishing, pixels, reference,
                              headed ? planes + 2 : planes + 1);
        return;
    }

    // The vertical pass stores rather than merges, so the stroke plane needs
    // clearing only without it.
    if (!(mask & 1u)) ClearPlane(stroke, static_cast<int64_t>(width) * height);
    if (mask & 1u) ExtendVertical(CodedCells{codes, 0}, scratch, stroke, args.lineLength, width, height, mapWeights);
    if (mask & 2u)
        ExtendHorizontal(CodedCells{codes, 1}, scratch, stroke, args.lineLength, merge, width, height, mapWeights);
    if (mask & 4u)
        ExtendDiagonal(CodedCells{codes, 2}, scratch, stroke, d.diagonalRadius, merge, width, height, mapWeights);
    if (mask & 8u)
        ExtendAntiDiagonal(CodedCells{codes, 3}, scratch, stroke, d.diagonalRadius, merge, width, height, mapWeights);
    for (int dir = 4; dir < 8; ++dir) {
        if (mask & (1u << dir))
            ExtendSlope(CodedCells{codes, static_cast<uint32_t>(dir)}, SlopeOrientation(dir, width, height),
                        d.slopeRadius, stroke, scratch, merge, mapWeights);
    }

    FinishDrawing(finishing, stroke, width, height, pixels, reference);
}

bool Draw(const DrawingArgs& args, uint8_t* pixels, int32_t width, int32_t height, const uint32_t* reference,
          const int32_t* mapWeights) {
    const Derived derived = DeriveParameters(args);
    const uint32_t bytes = static_cast<uint32_t>(static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4u);

    uint32_t* planes[kPlanes];
    for (int i = 0; i < kPlanes; ++i) planes[i] = static_cast<uint32_t*>(ObtainBlock(bytes));
    for (int i = 0; i < kPlanes; ++i) {
        if (planes[i] == nullptr) {
            FreePlanes(planes);
            return false;
        }
    }
    DrawOnPlanes(derived, args, planes, pixels, width, height, reference, mapWeights);
    FreePlanes(planes);
    return true;
}

}  // namespace kv
