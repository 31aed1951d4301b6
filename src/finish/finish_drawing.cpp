#include "base/parallel.h"
#include "finish/finish.h"
#include "finish/pixel_rules.h"

namespace kv {

void FinishDrawing(const FinishParams& f, const uint32_t* strokePlane, int32_t height, int32_t width,
                   uint8_t* pixels, const uint32_t* reference) {
    if (height <= 0 || width <= 0) return;
    const int64_t n = static_cast<int64_t>(width) * height;
    const bool curve = f.outputExponent != 1.0;
    const double base = f.levelBase;

    if (f.solid) {
        const uint32_t colour = static_cast<uint32_t>(f.lineColor);
        KV_PARALLEL_FOR
        for (int64_t i = 0; i < n; ++i) {
            const uint32_t coverage = MapLevel(strokePlane[i], base, f.levelScale, curve, f.toneTable);
            StorePixel(pixels, i, SolidPixel(coverage, colour, reference[i]));
        }
        return;
    }
    BlendRule rule;
    MakeBlendRule(&rule, f.backgroundWeight, f.backgroundBlue, f.backgroundGreen, f.backgroundRed, f.lineBlue,
                  f.lineGreen, f.lineRed, f.backgroundOpacity, f.imageMix);
    KV_PARALLEL_FOR
    for (int64_t i = 0; i < n; ++i) {
        const uint32_t coverage = MapLevel(strokePlane[i], base, f.levelScale, curve, f.toneTable);
        StorePixel(pixels, i, BlendedPixel(rule, coverage, reference[i]));
    }
}

}  // namespace kv
