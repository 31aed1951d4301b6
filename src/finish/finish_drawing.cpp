// The tables are checked bit for bit against kv::model::ModelMapLevel, ModelSolid
// and ModelBlended (tests/support/models/finish_model.h) in tests/finish/test_finish.cpp.

#include <algorithm>

#include "base/parallel.h"
#include "finish/finish.h"
#include "finish/pixel_rules.h"

namespace kv {

void PrepareFinish(FinishTables* tables, const FinishParams& f) {
    tables->params = f;
    tables->curve = f.outputExponent != 1.0;
    tables->base = f.levelBase;
    tables->emptyCoverage = MapLevel(0, tables->base, f.levelScale, tables->curve, f.toneTable);
    BlendTables& blend = tables->blend;
    MakeBlendTables(&blend, f.backgroundWeight, f.backgroundBlue, f.backgroundGreen, f.backgroundRed, f.lineBlue,
                    f.lineGreen, f.lineRed, f.backgroundOpacity, f.imageMix);

    // The blended pixel of the empty coverage, one field per reference byte,
    // from BlendedPixel itself: each of its channels reads only its own byte of
    // the reference and stays within 0..255, so the fields OR back together.
    for (uint32_t v = 0; v < 256; ++v) {
        for (uint32_t c = 0; c < 4; ++c) {
            const uint32_t shift = 8 * c;
            tables->emptyField[c][v] = BlendedPixel(blend, tables->emptyCoverage, v << shift) & (255u << shift);
        }
    }
}

void FinishRow(const FinishTables& tables, const uint32_t* stroke, int64_t count, uint8_t* pixels,
               const uint32_t* reference) {
    const FinishParams& f = tables.params;
    if (f.solid) {
        const uint32_t colour = static_cast<uint32_t>(f.lineColor);
        for (int64_t i = 0; i < count; ++i) {
            const uint32_t coverage = stroke[i] == 0
                                          ? tables.emptyCoverage
                                          : MapLevel(stroke[i], tables.base, f.levelScale, tables.curve, f.toneTable);
            StorePixel(pixels, i, SolidPixel(coverage, colour, reference[i]));
        }
        return;
    }
    for (int64_t i = 0; i < count; ++i) {
        const uint32_t ref = reference[i];
        const uint32_t coverage = stroke[i] == 0
                                      ? tables.emptyCoverage
                                      : MapLevel(stroke[i], tables.base, f.levelScale, tables.curve, f.toneTable);
        uint32_t value;
        if (coverage == tables.emptyCoverage) {
            value = tables.emptyField[0][ref & 255] | tables.emptyField[1][(ref >> 8) & 255] |
                    tables.emptyField[2][(ref >> 16) & 255] | tables.emptyField[3][ref >> 24];
        } else {
            value = BlendedPixel(tables.blend, coverage, ref);
        }
        StorePixel(pixels, i, value);
    }
}

void FinishDrawing(const FinishTables& tables, const uint32_t* strokePlane, int32_t width, int32_t height,
                   uint8_t* pixels, const uint32_t* reference) {
    if (height <= 0 || width <= 0) return;
    const int64_t n = static_cast<int64_t>(width) * height;
    constexpr int64_t kSpan = 4096;
    const int64_t spans = (n + kSpan - 1) / kSpan;
    KV_PARALLEL_FOR
    for (int64_t k = 0; k < spans; ++k) {
        const int64_t begin = k * kSpan;
        FinishRow(tables, strokePlane + begin, std::min(kSpan, n - begin), pixels + 4 * begin, reference + begin);
    }
}

}  // namespace kv
