// The values LineExt derives from its drawing parameters, case by case.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "draw/derive.h"

namespace {

// Baseline arguments from which each test changes only the fields it studies, so a wrong result
// points at those fields.
kv::DrawingArgs Plain() {
    kv::DrawingArgs a{};
    a.lineLength = 10;
    a.levelHigh = 255;
    a.levelLow = 0;
    a.directionThreshold = 0;
    a.strengthGamma = 100;
    a.lineCut = 0;
    a.solidColor = 1;
    a.imageColorMix = 0;
    a.backgroundTransparency = 0;
    a.lineColor = 0;
    a.backgroundColor = 0;
    a.mergeMode = 1;
    a.outputGamma = 100;
    a.directionMask = 255;
    return a;
}

TEST(DeriveParameters, LevelEndsAreSwappedAndTheBandWraps) {
    struct Case {
        int32_t high, low;
        int32_t levelBase;
        double levelScale;
    };
    // The base is the lower end × 256 and the scale is 1 over the band's width × 256. For {40,
    // 200} the ends swap, giving 40 × 256 = 10240 and 1 / (160 × 256) = 1 / 40960. Equal ends
    // would divide by zero, so their scale is 1.
    const Case cases[] = {
        {255, 0, 0, 1.0 / 65280},
        {40, 200, 10240, 1.0 / 40960},
        {200, 40, 10240, 1.0 / 40960},
        {128, 128, 32768, 1.0},
        {0, -1, -256, 1.0 / 256},
        // High end × 256 wraps to the base: an empty band, scale 1.
        {16777216, 0, 0, 1.0},
        // The difference wraps: INT32_MIN − 256.
        {8388608, 1, 256, 1.0 / 2147483392.0},
        // Both ends wrap; no swap since INT32_MAX > INT32_MIN.
        {INT32_MAX, INT32_MIN, 0, 1.0 / -256.0},
        {INT32_MIN, INT32_MAX, 0, 1.0 / -256.0},
    };
    for (const Case& c : cases) {
        kv::DrawingArgs a = Plain();
        a.levelHigh = c.high;
        a.levelLow = c.low;
        kv::Derived d = kv::DeriveParameters(a);
        EXPECT_EQ(d.finish.levelBase, c.levelBase) << c.high << ", " << c.low;
        EXPECT_EQ(d.finish.levelScale, c.levelScale) << c.high << ", " << c.low;
    }
}

TEST(DeriveParameters, RadiiFromTheLineLength) {
    struct Case {
        int32_t lineLength, diagonal, slope;
    };
    // The rows agree with lineLength × 407 / 577 for the diagonal and lineLength × 305 / 341 for
    // the slope, truncated toward zero. Length 10 gives 4070 / 577 = 7 and 3050 / 341 = 8. In the
    // last row 10553698 × 407 wraps to 387790, and 387790 / 577 = 672.
    const Case cases[] = {
        {0, 0, 0},
        {1, 0, 0},
        {2, 1, 1},
        {10, 7, 8},
        {100, 70, 89},
        {577, 407, 516},
        {-10, -7, -8},
        {-1, 0, 0},
        // The products wrap in 32 bits before the division.
        {INT32_MAX, 3721808, 6297605},
        {INT32_MIN, -3721808, -6297606},
        {5277172, -3721244, 4720051},
        {10553698, 672, -3155687},
    };
    for (const Case& c : cases) {
        kv::DrawingArgs a = Plain();
        a.lineLength = c.lineLength;
        kv::Derived d = kv::DeriveParameters(a);
        EXPECT_EQ(d.diagonalRadius, c.diagonal) << c.lineLength;
        EXPECT_EQ(d.slopeRadius, c.slope) << c.lineLength;
    }
}

TEST(DeriveParameters, ScoreThresholdAndCutValueWrap) {
    struct Case {
        int32_t in, out;
    };
    // The expected value is the input × 10000, wrapped to 32 bits, then divided by 9. 214748 still
    // fits: 2147480000 / 9 = 238608888. One more gives 2147490000, which wraps to -2147477296 and
    // so changes the sign of the result.
    const Case thresholds[] = {
        {0, 0},
        {9, 10000},
        {1, 1111},
        {-1, -1111},
        {214748, 238608888},
        {214749, -238608588},
        {-214749, 238608588},
        {INT32_MAX, -1111},
        {INT32_MIN, 0},
    };
    for (const Case& c : thresholds) {
        kv::DrawingArgs a = Plain();
        a.directionThreshold = c.in;
        EXPECT_EQ(kv::DeriveParameters(a).scoreThreshold, c.out) << c.in;
    }
    // The cut is (255 - lineCut) × 256 in wrapping 32-bit arithmetic, without clamping: 300 gives
    // -45 × 256 = -11520, and 8388863 gives -8388608 × 256 = INT32_MIN.
    const Case cuts[] = {
        {0, 65280}, {255, 0}, {300, -11520}, {-1, 65536}, {INT32_MIN, 65280}, {INT32_MAX, 65536}, {8388863, INT32_MIN},
    };
    for (const Case& c : cuts) {
        kv::DrawingArgs a = Plain();
        a.lineCut = c.in;
        EXPECT_EQ(kv::DeriveParameters(a).cutValue, c.out) << c.in;
    }
}

TEST(DeriveParameters, CurveExponents) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double gamma, exponent;
    };
    // The output exponent is 100 / gamma, but a gamma below 1 or NaN counts as 1 and gives 100,
    // which keeps zero and negative values out of the division. Infinity gives 0.
    const Case outputs[] = {
        {200, 0.5}, {100, 1.0}, {400, 0.25}, {1.5, 100 / 1.5}, {1, 100},
        {0.5, 100}, {0, 100},   {-5, 100},   {nan, 100},       {inf, 0.0},
    };
    for (const Case& c : outputs) {
        kv::DrawingArgs a = Plain();
        a.outputGamma = c.gamma;
        EXPECT_EQ(kv::DeriveParameters(a).finish.outputExponent, c.exponent) << c.gamma;
    }
    // The strength exponent is gamma / 100 with no lower limit, unlike the output exponent: -5
    // stays -0.05.
    const Case strengths[] = {{100, 1.0}, {150, 1.5}, {250, 2.5}, {0, 0.0}, {-5, -0.05}, {33, 0.33}};
    for (const Case& c : strengths) {
        kv::DrawingArgs a = Plain();
        a.strengthGamma = c.gamma;
        EXPECT_EQ(kv::DeriveParameters(a).strengthExponent, c.exponent) << c.gamma;
    }
    kv::DrawingArgs a = Plain();
    a.strengthGamma = nan;
    // NaN compares unequal to itself, so this case cannot go through EXPECT_EQ in the table.
    EXPECT_TRUE(std::isnan(kv::DeriveParameters(a).strengthExponent));
}

TEST(DeriveParameters, PercentagesAreClamped) {
    struct MixCase {
        double mix, imageMix, backgroundWeight;
    };
    // The two weights add up to 1 after clamping. The comparison is exact, so the expected value
    // is written as the subtraction 1.0 - 0.37 and not as the literal 0.63, which may differ in
    // the last bit.
    const MixCase mixes[] = {
        {150, 1.0, 0.0}, {100, 1.0, 0.0}, {-20, 0.0, 1.0}, {0, 0.0, 1.0}, {37, 0.37, 1.0 - 0.37}, {50, 0.5, 0.5},
    };
    for (const MixCase& c : mixes) {
        kv::DrawingArgs a = Plain();
        a.imageColorMix = c.mix;
        kv::Derived d = kv::DeriveParameters(a);
        EXPECT_EQ(d.finish.imageMix, c.imageMix) << c.mix;
        EXPECT_EQ(d.finish.backgroundWeight, c.backgroundWeight) << c.mix;
    }
    struct OpacityCase {
        double transparency, opacity;
    };
    // Opacity is 1 minus the clamped percentage, so 250 behaves like 100 and -20 like 0.
    const OpacityCase opacities[] = {
        {100, 0.0}, {0, 1.0}, {250, 0.0}, {-20, 1.0}, {30, 1 - 0.3}, {75, 0.25},
    };
    for (const OpacityCase& c : opacities) {
        kv::DrawingArgs a = Plain();
        a.backgroundTransparency = c.transparency;
        EXPECT_EQ(kv::DeriveParameters(a).finish.backgroundOpacity, c.opacity) << c.transparency;
    }
}

TEST(DeriveParameters, ColourChannels) {
    struct Case {
        uint32_t colour;
        int32_t red, green, blue;
    };
    const Case cases[] = {
        {0x12345678u, 0x34, 0x56, 0x78}, {0xFF112233u, 0x11, 0x22, 0x33}, {0x00ABCDEFu, 0xAB, 0xCD, 0xEF},
        {0xFFFFFFFFu, 255, 255, 255},    {0x80000000u, 0, 0, 0},
    };
    for (const Case& c : cases) {
        kv::DrawingArgs a = Plain();
        a.lineColor = static_cast<int32_t>(c.colour);
        // The exclusive or flips the three colour bytes, so each background channel must be 255
        // minus the line's: red 0x34 = 52 pairs with 203. Mixing up the two colours would
        // therefore show. The top byte reaches no channel, as 0x80000000 demonstrates.
        a.backgroundColor = static_cast<int32_t>(c.colour ^ 0x00FFFFFFu);
        kv::Derived d = kv::DeriveParameters(a);
        EXPECT_EQ(d.finish.lineRed, c.red) << std::hex << c.colour;
        EXPECT_EQ(d.finish.lineGreen, c.green) << std::hex << c.colour;
        EXPECT_EQ(d.finish.lineBlue, c.blue) << std::hex << c.colour;
        EXPECT_EQ(d.finish.backgroundRed, 255 - c.red) << std::hex << c.colour;
        EXPECT_EQ(d.finish.backgroundGreen, 255 - c.green) << std::hex << c.colour;
        EXPECT_EQ(d.finish.backgroundBlue, 255 - c.blue) << std::hex << c.colour;
    }
}

}  // namespace
