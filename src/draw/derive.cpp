/*
 * Turns one call's arguments into stage settings by plain arithmetic with no kept state:
 * percentages become fractions, and levels and the cut are scaled by 256.
 */
#include "draw/derive.h"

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
    FinishParams& f = d.finish;
    d.strengthExponent = args.strengthGamma / 100;
    // Gamma 200 gives exponent 0.5; 1 or less gives 100, so zero never reaches the division.
    f.outputExponent = args.outputGamma > 1 ? 100 / args.outputGamma : 100.0 / 1;
    // A cut of 0 gives 65280, the full scale, and 255 gives 0.
    d.cutValue = WrapMul32(WrapSub32(255, args.lineCut), 256);
    f.imageMix = ClampPercent(args.imageColorMix) / 100;
    f.backgroundOpacity = 1 - ClampPercent(args.backgroundTransparency) / 100;
    f.backgroundWeight = 1.0 - f.imageMix;
    const uint32_t line = static_cast<uint32_t>(args.lineColor);
    const uint32_t ground = static_cast<uint32_t>(args.backgroundColor);
    f.lineRed = (line >> 16) & 255;
    f.lineGreen = (line >> 8) & 255;
    f.lineBlue = line & 255;
    f.backgroundRed = (ground >> 16) & 255;
    f.backgroundGreen = (ground >> 8) & 255;
    f.backgroundBlue = ground & 255;
    f.solid = args.solidColor == 1;
    f.lineColor = args.lineColor;
    f.toneTable = nullptr;
    d.scoreThreshold = WrapMul32(args.directionThreshold, 10000) / 9;
    // Multiplying before dividing keeps precision: length 100 gives 40700 / 577 = 70 here and
    // 30500 / 341 = 89 below.
    d.diagonalRadius = WrapMul32(args.lineLength, 407) / 577;
    d.slopeRadius = WrapMul32(args.lineLength, 305) / 341;
    f.levelBase = WrapMul32(low, 256);
    int32_t top = WrapMul32(high, 256);
    // Compared after wrapping, so the divisor is never zero; levels 0 and 255 give 1 / 65280.
    f.levelScale = top == f.levelBase ? 1.0 : 1.0 / static_cast<double>(WrapSub32(top, f.levelBase));
    return d;
}

}  // namespace kv
