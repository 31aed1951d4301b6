/*
 * Turns the drawing's arguments into the factors, thresholds and radii of a Derived. Percentages
 * become fractions, packed colours are split into channels, and integer products go through the
 * wrapping helpers before any division. The two levels are put in order first, since the level
 * band's base and scale both come from them.
 */
#include "extract/derive.h"

#include "base/arith.h"

namespace kv {

static double ClampPercent(double c) { return c > 100 ? 100 : (c < 0 ? 0 : c); }

Derived DeriveParameters(const DrawingArgs& args) {
    int32_t high = args.levelHigh;
    int32_t low = args.levelLow;
    if (high < low) {
        int32_t t = high;
        high = low;
        low = t;
    }

    Derived d;
    d.strengthExponent = args.strengthGamma / 100;
    // A gamma of 200 gives 0.5; 1 or less, or NaN, gives 100.
    d.outputExponent = args.outputGamma > 1 ? 100 / args.outputGamma : 100.0 / 1;
    d.cutValue = WrapMul32(WrapSub32(255, args.lineCut), 256);
    d.imageMix = ClampPercent(args.imageColorMix) / 100;
    d.backgroundOpacity = 1 - ClampPercent(args.backgroundTransparency) / 100;
    d.backgroundWeight = 1.0 - d.imageMix;
    const uint32_t line = static_cast<uint32_t>(args.lineColor);
    const uint32_t ground = static_cast<uint32_t>(args.backgroundColor);
    d.lineRed = (line >> 16) & 255;
    d.lineGreen = (line >> 8) & 255;
    d.lineBlue = line & 255;
    d.backgroundRed = (ground >> 16) & 255;
    d.backgroundGreen = (ground >> 8) & 255;
    d.backgroundBlue = ground & 255;
    d.scoreThreshold = WrapMul32(args.directionThreshold, 10000) / 9;
    d.diagonalRadius = WrapMul32(args.lineLength, 407) / 577;
    d.slopeRadius = WrapMul32(args.lineLength, 305) / 341;
    d.levelBase = WrapMul32(low, 256);
    int32_t top = WrapMul32(high, 256);
    // Equal levels would divide by zero, so they take a scale of 1.
    d.levelScale = top == d.levelBase ? 1.0 : 1.0 / static_cast<double>(WrapSub32(top, d.levelBase));
    return d;
}

}  // namespace kv
