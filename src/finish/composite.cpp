/*
 * Turns stroke values into pixels by one of two rules: a single line colour, or lines blended over
 * a background. Either way a pixel depends only on the stroke value and reference pixel at its own
 * index, so the loops split freely between threads.
 */
#include "base/parallel.h"
#include "finish/finish.h"
#include "finish/pixel_rules.h"

namespace kv {

void CompositeSolid(const uint32_t* strokePlane, int32_t lineColor, int32_t width, int32_t height, uint8_t* pixels,
                    const uint32_t* reference) {
    // Tested one by one, since two negative sizes would multiply to a positive count.
    if (height <= 0 || width <= 0) return;
    const int64_t n = static_cast<int64_t>(width) * height;
    const uint32_t colour = static_cast<uint32_t>(lineColor);

    KV_PARALLEL_FOR
    for (int64_t i = 0; i < n; ++i) StorePixel(pixels, i, SolidPixel(strokePlane[i], colour, reference[i]));
}

void CompositeBlended(double backgroundWeight, const uint32_t* strokePlane, int32_t backgroundBlue,
                      int32_t backgroundGreen, int32_t backgroundRed, int32_t lineBlue, int32_t lineGreen,
                      int32_t lineRed, double backgroundOpacity, double imageMix, int32_t width, int32_t height,
                      uint8_t* pixels, const uint32_t* reference) {
    if (height <= 0 || width <= 0) return;
    const int64_t n = static_cast<int64_t>(width) * height;
    BlendTables blend;
    // Filled before the loop because its threads share this one set of tables.
    MakeBlendTables(&blend, backgroundWeight, backgroundBlue, backgroundGreen, backgroundRed, lineBlue, lineGreen,
                    lineRed, backgroundOpacity, imageMix);

    KV_PARALLEL_FOR
    for (int64_t i = 0; i < n; ++i) StorePixel(pixels, i, BlendedPixel(blend, strokePlane[i], reference[i]));
}

}  // namespace kv
