// Finishing: the level band with the output curve (MapLevels) and both ways of
// compositing the drawing into the caller's pixels.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "draw/derive.h"
#include "extract/extract.h"
#include "finish/finish.h"
#include "models/finish_model.h"
#include "run_configs.h"

namespace {

using kv::model::ModelBlended;
using kv::model::ModelBlendedFields;
using kv::model::ModelMapLevel;
using kv::model::ModelSolid;

// The drawing parameters that finishing depends on; the rest are fixed.
struct FinishArgs {
    // The defaults are the neutral setting. Levels 0 to 255 give a base of 0 and a scale of 1 /
    // 65280, gamma 100 gives an exponent of exactly 1, and mix and transparency 0 give a
    // background weight and opacity of 1. A test sets just the fields it is about and the rest
    // stay out of its way.
    int32_t levelHigh = 255;
    int32_t levelLow = 0;
    double outputGamma = 100;
    double imageColorMix = 0;
    double backgroundTransparency = 0;
    int32_t lineColor = 0;
    int32_t backgroundColor = 0;
};

// Goes through the real DeriveParameters, so the stages are fed what that function makes of the
// arguments and not numbers worked out here. The colours travel as signed 32-bit values: one with
// bit 31 set is negative, which several tests use on purpose.
kv::Derived Derive(const FinishArgs& f) {
    kv::DrawingArgs a{};
    a.lineLength = 2;
    a.levelHigh = f.levelHigh;
    a.levelLow = f.levelLow;
    a.directionThreshold = 1;
    a.strengthGamma = 100;
    a.lineCut = 0;
    a.solidColor = 0;
    a.imageColorMix = f.imageColorMix;
    a.backgroundTransparency = f.backgroundTransparency;
    a.lineColor = f.lineColor;
    a.backgroundColor = f.backgroundColor;
    a.mergeMode = 1;
    a.outputGamma = f.outputGamma;
    a.directionMask = 1;
    return kv::DeriveParameters(a);
}

// The driver's tone table step: built only when the curve is not the identity.
// Otherwise it is filled with a value that MapLevels must never hand out.
std::vector<int32_t> ToneTableFor(const kv::Derived& d) {
    // As an unsigned cell -777 reads 4294966519, far above the 65280 that a line value may reach,
    // so a single read of an unbuilt table stands out in any comparison.
    std::vector<int32_t> table(kv::kToneEntries, -777);
    // The comparison with 1.0 is exact, with no tolerance: a gamma of 100.0000001 already needs a
    // table. If this condition were looser than the one MapLevels goes by, the stage would read
    // the -777 filling.
    if (d.finish.outputExponent != 1.0) kv::BuildToneTable(table.data(), d.finish.outputExponent);
    return table;
}

// MapLevels works in place, so the plane is taken by value and the caller's vector still holds the
// input to compare with. The values are passed as one row: width is the number of values, height
// 1.
std::vector<uint32_t> MapAll(std::vector<uint32_t> plane, const kv::Derived& d, const std::vector<int32_t>& table) {
    kv::MapLevels(d.finish.levelScale, table.data(), plane.data(), d.finish.outputExponent, d.finish.levelBase,
                  static_cast<int32_t>(plane.size()), 1);
    return plane;
}

// Derives the parameters and, unless the exponent is 1, builds a whole tone table for a single
// value. For many values under one setting, derive once and call MapAll.
uint32_t MapOne(uint32_t v, const FinishArgs& f) {
    const kv::Derived d = Derive(f);
    return MapAll({v}, d, ToneTableFor(d))[0];
}

// Caller pixel memory deliberately off 4-byte alignment, with guard bytes on
// both sides to catch writes outside the image.
class PixelMemory {
  public:
    // The misalignment is added to the front guard, so the pixels start 16 + misalign bytes in.
    // With 16 pixels and a misalign of 1 that is byte 17, then 64 bytes of pixels and 16 of guard,
    // 97 in all. bytes_ is sized in the body, after offset_ has its value.
    PixelMemory(size_t count, size_t misalign) : count_(count), offset_(kGuard + misalign) {
        bytes_.assign(count * 4 + offset_ + kGuard, kFill);
    }
    uint8_t* pixels() { return bytes_.data() + offset_; }
    // Copied byte by byte because the address is usually no multiple of 4, where reading through a
    // uint32_t pointer would be undefined. The result is in the machine's byte order, so on a
    // little-endian one the first byte, blue, becomes bits 0 to 7.
    uint32_t at(size_t i) const {
        uint32_t v;
        std::memcpy(&v, bytes_.data() + offset_ + 4 * i, 4);
        return v;
    }
    std::vector<uint32_t> all() const {
        std::vector<uint32_t> out(count_);
        for (size_t i = 0; i < count_; ++i) out[i] = at(i);
        return out;
    }
    // The front loop runs to offset_, not to kGuard, so it takes in the misalignment bytes as
    // well. The pixels themselves are skipped, as they are meant to change.
    bool GuardsIntact() const {
        for (size_t i = 0; i < offset_; ++i)
            if (bytes_[i] != kFill) return false;
        for (size_t i = offset_ + 4 * count_; i < bytes_.size(); ++i)
            if (bytes_[i] != kFill) return false;
        return true;
    }
    // Stricter than GuardsIntact: the pixel bytes count too. It is for the calls with an empty or
    // negative size, which may not change a single byte.
    bool Untouched() const {
        for (uint8_t b : bytes_)
            if (b != kFill) return false;
        return true;
    }

  private:
    static constexpr size_t kGuard = 16;
    // A pixel that a stage skips reads back as 0xA5A5A5A5. Since that is not 0, the cases
    // expecting 0 tell a pixel that was cleared from one that was left alone.
    static constexpr uint8_t kFill = 0xA5;
    size_t count_, offset_;
    std::vector<uint8_t> bytes_;
};

// Composites one row and hands back its pixels. Coverage and reference must have the same length,
// since the width comes from coverage alone. The default misalign of 1 keeps the pixels off 4-byte
// alignment even where a test does not ask for it.
std::vector<uint32_t> Solid(const std::vector<uint32_t>& coverage, int32_t lineColor,
                            const std::vector<uint32_t>& reference, size_t misalign = 1) {
    PixelMemory mem(coverage.size(), misalign);
    kv::CompositeSolid(coverage.data(), lineColor, static_cast<int32_t>(coverage.size()), 1, mem.pixels(),
                       reference.data());
    // EXPECT and not ASSERT: a fatal assertion leaves the function with a bare return, which does
    // not compile in one that returns a vector.
    EXPECT_TRUE(mem.GuardsIntact());
    return mem.all();
}

// The counterpart of Solid for the blend, with its own default misalign of 3. Mind the argument
// order of the call below: the background's blue, green and red come before the line's, and
// nothing in the types would show a swap.
std::vector<uint32_t> Blended(const std::vector<uint32_t>& coverage, const kv::Derived& d,
                              const std::vector<uint32_t>& reference, size_t misalign = 3) {
    PixelMemory mem(coverage.size(), misalign);
    kv::CompositeBlended(d.finish.backgroundWeight, coverage.data(), d.finish.backgroundBlue, d.finish.backgroundGreen,
                         d.finish.backgroundRed, d.finish.lineBlue, d.finish.lineGreen, d.finish.lineRed,
                         d.finish.backgroundOpacity, d.finish.imageMix, static_cast<int32_t>(coverage.size()), 1,
                         mem.pixels(), reference.data());
    EXPECT_TRUE(mem.GuardsIntact());
    return mem.all();
}

// The model gets the same derived values as the stage, so a comparison of the two checks the
// compositing alone. An error in the derivation would reach both sides alike; the FinishParameters
// test is there for that.
uint32_t ModelBlendedFor(uint32_t coverage, uint32_t reference, const kv::Derived& d) {
    return ModelBlended(coverage, reference, d.finish.backgroundWeight, d.finish.backgroundBlue,
                        d.finish.backgroundGreen, d.finish.backgroundRed, d.finish.lineBlue, d.finish.lineGreen,
                        d.finish.lineRed, d.finish.backgroundOpacity, d.finish.imageMix);
}

// Always ten characters, so the 16-byte buffer has room for the terminator. Tests compare these
// strings instead of the numbers so that a failure prints the pixel's alpha, red, green and blue
// bytes legibly.
std::string Hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

// ---------------------------------------------------------------------------
// The values the driver derives for finishing.

TEST(FinishParameters, DerivedFromTheDrawingArguments) {
    // Every ordered comparison with NaN is false, so a derivation that asked whether gamma is at
    // or below 1 would let NaN through into the exponent. The case with this value pins it to the
    // same exponent of 100 as the gammas at or below 1.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        // The expected values follow from these. The base is 256 times the lower end and the scale
        // is 1 over 256 times the distance: for 40 and 200, 40 × 256 = 10240 and 160 × 256 =
        // 40960. The exponent is 100 / gamma for a gamma above 1, so 200 gives 0.5 and 50 gives 2.
        // The mix becomes a fraction, the background weight is 1 less that, and the opacity is 1
        // less the transparency.
        int32_t high, low;
        double gamma, mix, transparency;
        int32_t levelBase;
        double levelScale, outputExponent, imageMix, backgroundOpacity, backgroundWeight;
    };
    const Case cases[] = {
        {255, 0, 100, 0, 0, 0, 1.0 / 65280, 1.0, 0.0, 1.0, 1.0},
        // Swapped ends; percentages beyond 100 clamp.
        {40, 200, 200, 150, 100, 10240, 1.0 / 40960, 0.5, 1.0, 0.0, 0.0},
        // Equal ends: scale exactly 1. Gamma at or below 1 gives exponent 100.
        {128, 128, 1, -20, 250, 32768, 1.0, 100.0, 0.0, 0.0, 1.0},
        {49, 0, 0.5, 37, 50, 0, 1.0 / 12544, 100.0, 0.37, 0.5, 1.0 - 0.37},
        {255, 0, 0, 4, 30, 0, 1.0 / 65280, 100.0, 0.04, 1.0 - 0.3, 1.0 - 0.04},
        {255, 0, -5, 100, -7, 0, 1.0 / 65280, 100.0, 1.0, 1.0, 0.0},
        {255, 0, nan, 0, 0, 0, 1.0 / 65280, 100.0, 0.0, 1.0, 1.0},
        {192, 64, 50, 0, 0, 16384, 1.0 / 32768, 2.0, 0.0, 1.0, 1.0},
    };
    for (const Case& c : cases) {
        FinishArgs f;
        f.levelHigh = c.high;
        f.levelLow = c.low;
        f.outputGamma = c.gamma;
        f.imageColorMix = c.mix;
        f.backgroundTransparency = c.transparency;
        const kv::Derived d = Derive(f);
        SCOPED_TRACE("levels " + std::to_string(c.high) + "/" + std::to_string(c.low) + " gamma " +
                     std::to_string(c.gamma));
        EXPECT_EQ(d.finish.levelBase, c.levelBase);
        // EXPECT_EQ on doubles allows no rounding difference. Regrouping the arithmetic in the
        // derivation can shift a last bit and fail here, and such a bit can matter, because the
        // stages truncate what they compute.
        EXPECT_EQ(d.finish.levelScale, c.levelScale);
        EXPECT_EQ(d.finish.outputExponent, c.outputExponent);
        EXPECT_EQ(d.finish.imageMix, c.imageMix);
        EXPECT_EQ(d.finish.backgroundOpacity, c.backgroundOpacity);
        EXPECT_EQ(d.finish.backgroundWeight, c.backgroundWeight);
    }
}

// ---------------------------------------------------------------------------
// MapLevels

TEST(MapLevels, IdentityBandLeavesEveryLineValueUnchanged) {
    const kv::Derived d = Derive(FinishArgs{});  // levels 0..255, gamma 100
    ASSERT_EQ(d.finish.outputExponent, 1.0);
    // All 65281 line values are tried, not a sample. The scale 1 / 65280 has no exact binary form,
    // so a product could round to just below a whole number and truncate to v - 1, and which
    // values that would hit is hard to foresee.
    std::vector<uint32_t> plane(65281);
    for (uint32_t v = 0; v <= 65280; ++v) plane[v] = v;
    // The table holds -777 everywhere: any read of it would show.
    const std::vector<uint32_t> out = MapAll(plane, d, ToneTableFor(d));
    int wrong = 0;
    for (uint32_t v = 0; v <= 65280; ++v) {
        // The counter goes up at every mismatch but only the first five are reported, so a broken
        // mapping does not print thousands of lines.
        if (out[v] != v && ++wrong <= 5) ADD_FAILURE() << "value " << v << " became " << out[v];
    }
    EXPECT_EQ(wrong, 0);
}

TEST(MapLevels, EqualEndsAreAHardThresholdAtTheLevel) {
    // With equal ends the scale is 1, so a value one above the edge already counts as the full
    // band. At level 100 the edge is 25600: 25600 maps to 0 and 25601 to 65280, with nothing in
    // between.
    for (int32_t level : {0, 1, 100, 128, 254, 255}) {
        FinishArgs f;
        f.levelHigh = f.levelLow = level;
        const uint32_t edge = 256u * static_cast<uint32_t>(level);
        std::vector<uint32_t> values = {0, edge, edge + 1, edge + 2, 65280, 65281};
        // At level 0 the edge is 0 and edge - 1 would wrap to 0xFFFFFFFF, which is no neighbour of
        // the edge, so the value just below is left out.
        if (edge > 0) values.push_back(edge - 1);
        for (uint32_t v : values) {
            const uint32_t expected = v <= edge ? 0u : 65280u;
            EXPECT_EQ(MapOne(v, f), expected) << "level " << level << " value " << v;
        }
    }
}

TEST(MapLevels, BandEndsAndOutOfRangeValues) {
    struct Case {
        int32_t high, low;
        // Values above the upper end are set to 65280 without the multiplication, while the end
        // itself still goes through it. That is why the first two cases differ by one: 12544 times
        // the rounded 1 / 12544 comes out just under 1 and truncates to 65279, and 12545 takes the
        // clamp. A change of the clamp from "above" to "at or above" would alter the first case.
        uint32_t v, expected;
        const char* why;
    };
    const Case cases[] = {
        {49, 0, 49 * 256, 65279, "the double product falls just short of the top"},
        {49, 0, 49 * 256 + 1, 65280, "above the top"},
        {49, 0, 0, 0, "bottom"},
        {200, 100, 25600, 0, "at levelBase"},
        {200, 100, 25599, 0, "below levelBase"},
        {200, 100, 51201, 65280, "above levelHigh x 256"},
        // A band of 32768 makes levelScale exact: (v - 16384) x 65280 / 32768.
        {192, 64, 32768, 32640, "middle of an exact band"},
        {192, 64, 16385, 1, "one above the base: 1.992 truncated"},
        {192, 64, 16386, 3, "3.98 truncated"},
        {192, 64, 49151, 65278, "one below the top: 65278.007 truncated"},
        {192, 64, 49152, 65280, "the top of an exact band"},
        {64, 192, 32768, 32640, "ends given the wrong way round are swapped"},
        // Negative as signed means huge as unsigned: a full line.
        {255, 0, 0x80000000u, 65280, "INT32_MIN as unsigned"},
        {255, 0, 0xFFFFFFFFu, 65280, "-1 as unsigned"},
        {192, 64, 0xFFFF0000u, 65280, "-65536 as unsigned"},
        {0, 0, 0xFFFFFFFFu, 65280, "-1 as unsigned against a threshold at 0"},
    };
    for (const Case& c : cases) {
        FinishArgs f;
        f.levelHigh = c.high;
        f.levelLow = c.low;
        EXPECT_EQ(MapOne(c.v, f), c.expected)
            << c.why << " (levels " << c.high << "/" << c.low << ", value " << c.v << ")";
    }
}

TEST(MapLevels, CurveReadsEntryOfTheTruncatedIndex) {
    // Entry j holds 100000 + j, so the output names the entry read.
    std::vector<int32_t> marker(kv::kToneEntries);
    // The table's contents are free to be anything because MapLevels only looks entries up.
    // Distinct markers show which index was used, where real curve values might be equal in
    // neighbouring entries.
    for (int j = 0; j < kv::kToneEntries; ++j) marker[j] = 100000 + j;
    struct Case {
        uint32_t y;
        int32_t entry;
    };
    const Case cases[] = {
        {0, 0},
        {63, 0},              // 63 x 1023 = 64449 < 65280
        {64, 1},              // 64 x 1023 = 65472
        {32640, 511},         // 511.5 truncated
        {65216, 1021},        // 66715968 / 65280 = 1021.997
        {65280, 1023},        // not 1024
        {0xFFFFFFFFu, 1023},  // clamped to 65280 first
    };
    // Every gamma but 100 reads the table, including those at or below 1.
    for (double gamma : {200.0, 1.0, 0.5, 0.0, -5.0, 100.0000001, 99.9999999}) {
        // The levels stay at 0 to 255, so the value reaches the curve step unchanged. The exponent
        // matters here only as equal or unequal to 1: the entries come from the marker, and so all
        // seven gammas must pick the same entry for the same value.
        FinishArgs f;
        f.outputGamma = gamma;
        const kv::Derived d = Derive(f);
        for (const Case& c : cases) {
            EXPECT_EQ(MapAll({c.y}, d, marker)[0], static_cast<uint32_t>(100000 + c.entry))
                << "gamma " << gamma << " value " << c.y;
        }
    }
    // Gamma 100 never reads it.
    const kv::Derived identity = Derive(FinishArgs{});
    for (const Case& c : cases) {
        // The clamp to 65280 belongs to the band, not to the curve, so it holds on the identity
        // path too: 0xFFFFFFFF comes out as 65280 without a table.
        const uint32_t expected = c.y > 65280 ? 65280 : c.y;
        EXPECT_EQ(MapAll({c.y}, identity, marker)[0], expected) << "value " << c.y;
    }
}

// The last index stands for 1023 / 1024 and not for 1, so a curve that is not the identity cannot
// return quite full coverage: at exponent 0.5, 0.99951 × 65280 = 65248.1. The compositing tests
// use 65248 as an input for this reason.
TEST(MapLevels, OutputGamma200TurnsFullCoverageInto65248) {
    FinishArgs f;
    f.outputGamma = 200;
    EXPECT_EQ(MapOne(65280, f), 65248u);  // trunc(sqrt(1023 / 1024) x 65280)
    EXPECT_EQ(MapOne(0, f), 0u);
    // 2040 x sqrt(511) = 46114.9..: entry 511 for half coverage.
    EXPECT_EQ(MapOne(32640, f), 46114u);
}

TEST(MapLevels, NothingHappensForEmptyOrNegativeSizes) {
    const kv::Derived d = Derive(FinishArgs{});
    const std::vector<int32_t> table(kv::kToneEntries, 0);
    // One side at or below 0 must be enough to stop the stage, whatever the other is. A 3 by -2
    // size multiplied out is -6, which as an unsigned count would run far past the plane.
    const int32_t sizes[][2] = {{5, 0}, {0, 5}, {3, -2}, {-2, 3}, {0, 0}};  // width, height
    for (const auto& wh : sizes) {
        // The filling has to be a value that MapLevels would change. 0xDEADBEEF lies above 65280,
        // so under these identity parameters any cell it touched would become 65280, where a small
        // value would be written back as itself and hide the write.
        std::vector<uint32_t> plane(16, 0xDEADBEEFu);
        kv::MapLevels(d.finish.levelScale, table.data(), plane.data(), d.finish.outputExponent, d.finish.levelBase,
                      wh[0], wh[1]);
        for (uint32_t v : plane) EXPECT_EQ(v, 0xDEADBEEFu) << wh[0] << "x" << wh[1];
    }
}

// ---------------------------------------------------------------------------
// CompositeSolid

TEST(CompositeSolid, TableOfPixels) {
    // The cases fix an order of precedence. A reference alpha of 0 gives 0 before anything else is
    // looked at; then a lineColor of -1 gives all bits set; only then is alpha computed as
    // coverage × reference alpha / 65280, truncated, and joined to the colour with a bitwise or.
    // Swapping the first two rules breaks the second case.
    struct Case {
        uint32_t coverage, reference;
        int32_t lineColor;
        uint32_t expected;
        const char* why;
    };
    const Case cases[] = {
        {65280, 0x00FFFFFFu, 0x123456, 0, "reference alpha 0: cleared under full coverage"},
        {65280, 0x00000000u, -1, 0, "reference alpha 0 wins over lineColor -1"},
        {0, 0xFF000000u, 0x123456, 0x00123456u, "no line: the colour at alpha 0"},
        {65280, 0xFF000000u, 0x123456, 0xFF123456u, "full coverage, full alpha"},
        {65248, 0xFF000000u, 0x123456, 0xFE123456u, "65248 x 255 / 65280 = 254.875"},
        {65280, 0x80000000u, 0x123456, 0x80123456u, "alpha scales with the reference"},
        {32640, 0xFF000000u, 0x123456, 0x7F123456u, "127.5 truncated"},
        {255, 0x01FFFFFFu, 0x123456, 0x00123456u, "255 x 1 / 65280 truncated to 0"},
        {65280, 0x01000000u, 0x123456, 0x01123456u, "alpha 1 survives full coverage"},
        {0, 0x01000000u, -1, 0xFFFFFFFFu, "lineColor -1 sets every bit"},
        {32640, 0xFF000000u, -1, 0xFFFFFFFFu, "lineColor -1 whatever the coverage"},
        {0, 0xFFFFFFFFu, 0x12345678, 0x12345678u, "bits 24-31 of lineColor land in alpha"},
        {32640, 0xFF000000u, 0x12345678, 0x7F345678u, "0x7F | 0x12"},
        {65280, 0xFF000000u, static_cast<int32_t>(0x80ABCDEFu), 0xFFABCDEFu, "negative colour"},
    };
    for (const Case& c : cases) {
        // One call per case so that each has its own lineColor.
        const uint32_t got = Solid({c.coverage}, c.lineColor, {c.reference})[0];
        EXPECT_EQ(Hex(got), Hex(c.expected)) << c.why;
    }
}

// Both references have alpha 0xC8, or 200, and opposite colours. At coverage 32640 the alpha is
// 32640 × 200 / 65280 = 100, so both must give 0x640A0B0C.
TEST(CompositeSolid, ReferenceColourPlaysNoPart) {
    const std::vector<uint32_t> coverage = {0, 1000, 32640, 65280};
    const std::vector<uint32_t> dark(4, 0xC8000000u), bright(4, 0xC8FFFFFFu);
    EXPECT_EQ(Solid(coverage, 0x0A0B0C, dark), Solid(coverage, 0x0A0B0C, bright));
}

// ---------------------------------------------------------------------------
// CompositeBlended

TEST(CompositeBlended, TableOfPixels) {
    // In the notes on the cases, s is coverage / 65280, t the background opacity, w = (1 - s) × t
    // the share of the ground, and a = 1 - (1 - s) × (1 - t) the total. The ground is the mix of
    // reference and background colour, truncated to whole numbers first. A channel is (line × s +
    // ground × w) / a and alpha is reference alpha × a, both truncated. Where a is 0 there is
    // nothing to divide by and the pixel becomes 0.
    struct Case {
        uint32_t coverage, reference;
        int32_t lineColor, backgroundColor;
        double mix, transparency;
        uint32_t expected;
        const char* why;
    };
    const Case cases[] = {
        // Full coverage: s = 1, w = 0, a = 1, whatever the background.
        {65280, 0xC8A1B2C3u, 0x102030, 0xFFEEDD, 37, 61, 0xC8102030u, "full: line colour, ref alpha"},
        {65280, 0x00A1B2C3u, 0x102030, 0xFFEEDD, 0, 100, 0x00102030u, "full: ref alpha 0"},
        {65280, 0xFFA1B2C3u, 0xFFFFFF, 0, 100, 0, 0xFFFFFFFFu, "full: white line"},
        // t = 1 and no line: the integer background values, alpha = ref alpha.
        {0, 0xFF0A141Eu, 0x102030, 0x405060, 0, 0, 0xFF405060u, "mix 0: background colour"},
        {0, 0xFF0A141Eu, 0x102030, 0x405060, -5, -30, 0xFF405060u, "clamped below 0"},
        {0, 0xC30A141Eu, 0x102030, 0x405060, 100, 0, 0xC30A141Eu, "mix 100: the reference exactly"},
        {0, 0xC30A141Eu, 0x102030, 0x405060, 180, 0, 0xC30A141Eu, "mix above 100 clamps"},
        {0, 0x7BFFFFFFu, 0x102030, 0xFFFFFF, 4, 0, 0x7BFEFEFEu, "255 x .04 + 255 x .96 < 255"},
        {0, 0x00102030u, 0, 0x405060, 0, 0, 0x00405060u, "ref alpha 0: colour still computed"},
        {0, 0x80FF0000u, 0, 0x0000FF, 50, 0, 0x807F007Fu, "255 x .5 = 127.5 truncated"},
        // t = 0 and no line: a = 0, the pixel is cleared.
        {0, 0xFFFFFFFFu, 0x102030, 0x405060, 50, 100, 0, "t = 0: cleared"},
        {0, 0xFFFFFFFFu, 0x102030, 0x405060, 50, 250, 0, "transparency above 100 clamps"},
        // t = 0, coverage 4: a = 1 - (1 - s) lies just above s, so 1 x s / a
        // truncates to 0 and 2 x s / a to 1; alpha 255 x a truncates to 0.
        {4, 0xFFFFFFFFu, 0x020101, 0x405060, 0, 100, 0x00010000u, "line 1 -> 0, line 2 -> 1"},
        // s = 0.5, t = 1: a = 1, w = 0.5: o = (0 + 201 x 0.5) / 1 = 100.5.
        {32640, 0xFF000000u, 0, 0xC97B4D, 0, 0, 0xFF643D26u, "half coverage on full ground"},
        // s = 0.5, t = 0.5: a = 0.75, w = 0.25.
        // R (255 x .5 + 0) / .75 = 170, G (0 + 255 x .25) / .75 = 85,
        // B (255 x .5 + 255 x .25) / .75 = 255, alpha 200 x .75 = 150.
        {32640, 0xC8000000u, 0xFF00FF, 0x00FFFF, 0, 50, 0x96AA55FFu, "exact dyadic over"},
    };
    for (const Case& c : cases) {
        // Levels and gamma keep their defaults: the coverage goes straight into the compositing
        // without passing MapLevels, so they have no influence on the result.
        FinishArgs f;
        f.lineColor = c.lineColor;
        f.backgroundColor = c.backgroundColor;
        f.imageColorMix = c.mix;
        f.backgroundTransparency = c.transparency;
        const uint32_t got = Blended({c.coverage}, Derive(f), {c.reference})[0];
        EXPECT_EQ(Hex(got), Hex(c.expected)) << c.why;
    }
}

// This is where the blend parts from CompositeSolid, in which bits 24 to 31 of lineColor do land
// in alpha. Here both colours are taken apart into blue, green and red, and the top byte must be
// dropped.
TEST(CompositeBlended, HighBitsOfBothColoursHaveNoEffect) {
    std::mt19937 rng(11);
    std::vector<uint32_t> coverage(512), reference(512);
    for (size_t i = 0; i < coverage.size(); ++i) {
        coverage[i] = rng() % 65281;
        reference[i] = rng();
    }
    for (double transparency : {0.0, 35.0, 100.0}) {
        FinishArgs low;
        low.lineColor = 0x3A7F10;
        low.backgroundColor = 0x0FE2C4;
        low.imageColorMix = 40;
        low.backgroundTransparency = transparency;
        FinishArgs high = low;
        // Negative as a signed value, so shifting it right by 16 would normally carry the sign
        // bits along: without a mask red would not come out as 0x3A. The background below does the
        // same with another top byte.
        high.lineColor = static_cast<int32_t>(0xFF3A7F10u);
        high.backgroundColor = static_cast<int32_t>(0x810FE2C4u);
        EXPECT_EQ(Blended(coverage, Derive(low), reference), Blended(coverage, Derive(high), reference))
            << "transparency " << transparency;
    }
}

// ---------------------------------------------------------------------------
// Random inputs in range: invariants, agreement with the model, threads.

struct RandomSetting {
    // The arguments are kept beside what was derived from them so that a failure message can name
    // the setting a person would type in.
    FinishArgs args;
    kv::Derived derived;
};

RandomSetting RandomFinish(std::mt19937& rng) {
    RandomSetting r;
    FinishArgs& f = r.args;
    // Both ends run from -20 to 279, past 0 and 255, and are drawn independently, so they come in
    // either order and now and then equal. The cast to signed stands before the subtraction
    // because the generator is unsigned: a draw of 5 less 20 would otherwise wrap to a huge
    // number.
    f.levelHigh = static_cast<int32_t>(rng() % 300) - 20;
    f.levelLow = static_cast<int32_t>(rng() % 300) - 20;
    const double gammas[] = {100, 200, 50, 1, 0.5, -3, 150, 33.3};
    // One draw in three picks from the list, which holds the values with paths of their own:
    // exactly 100 for the identity and those at or below 1. The other draws spread over 1 to
    // 400.99 and would seldom hit them.
    f.outputGamma = (rng() % 3 == 0) ? gammas[rng() % 8] : 1 + (rng() % 40000) / 100.0;
    // Runs from -20 to 120 per cent, as does the transparency, so the clamps at both ends are
    // used.
    f.imageColorMix = static_cast<double>(static_cast<int32_t>(rng() % 141) - 20);
    f.backgroundTransparency = static_cast<double>(static_cast<int32_t>(rng() % 141) - 20);
    f.lineColor = static_cast<int32_t>(rng());
    f.backgroundColor = static_cast<int32_t>(rng());
    r.derived = Derive(f);
    return r;
}

// Half of the draws sit at or within 63 of one of the two ends, where pixels are empty or full and
// truncation shows most. An even draw would give exactly 0 only once in 65281. The result never
// exceeds 65280, the range the compositing expects.
uint32_t RandomCoverage(std::mt19937& rng) {
    switch (rng() % 8) {
        case 0:
            return 0;
        case 1:
            return 65280;
        case 2:
            return rng() % 64;
        case 3:
            return 65280 - rng() % 64;
        default:
            return rng() % 65281;
    }
}

TEST(CompositeBlended, FieldsStayInRangeAndAlphaNeverExceedsTheReference) {
    std::mt19937 rng(2024);
    constexpr int kSettings = 250, kPixels = 400;
    int64_t failures = 0;
    // The limit is looked at between settings, so a failing setting still reports all of its own
    // pixels before the loop ends.
    for (int s = 0; s < kSettings && failures < 10; ++s) {
        const RandomSetting r = RandomFinish(rng);
        const kv::Derived& d = r.derived;
        std::vector<uint32_t> coverage(kPixels), reference(kPixels);
        for (int i = 0; i < kPixels; ++i) {
            coverage[i] = RandomCoverage(rng);
            reference[i] = rng();
        }
        // The setting's number also picks the misalignment, so all four byte offsets come up in
        // turn.
        const std::vector<uint32_t> out = Blended(coverage, d, reference, s % 4);
        for (int i = 0; i < kPixels; ++i) {
            const kv::model::BlendedFields m =
                ModelBlendedFields(coverage[i], reference[i], d.finish.backgroundWeight, d.finish.backgroundBlue,
                                   d.finish.backgroundGreen, d.finish.backgroundRed, d.finish.lineBlue,
                                   d.finish.lineGreen, d.finish.lineRed, d.finish.backgroundOpacity, d.finish.imageMix);
            const uint32_t refA = reference[i] >> 24;
            bool ok = (out[i] >> 24) <= refA;
            // The limits on the single fields are tested on the model's unpacked numbers, since an
            // overflow would no longer be visible once packed into bytes. The equality with the
            // model further down then carries them over to the stage's output.
            if (m.written) {
                for (int64_t field :
                     {m.blue, m.green, m.red, m.alpha, m.backgroundBlue, m.backgroundGreen, m.backgroundRed})
                    ok = ok && field >= 0 && field <= 255;
                ok = ok && m.alpha <= refA;
                // Each channel is a weighted mean of the line and the ground,
                // give or take the final truncation.
                const int64_t line[3] = {d.finish.lineBlue, d.finish.lineGreen, d.finish.lineRed};
                const int64_t ground[3] = {m.backgroundBlue, m.backgroundGreen, m.backgroundRed};
                const int64_t got[3] = {m.blue, m.green, m.red};
                for (int c = 0; c < 3; ++c) {
                    const int64_t lo = std::min(line[c], ground[c]);
                    const int64_t hi = std::max(line[c], ground[c]);
                    // Truncation only lowers a value, so there is slack below and none above. The
                    // case of coverage 4 in the table shows the need: a line blue of 1 over a
                    // ground of 0x60 at opacity 0 comes out as 0, one below the smaller of the
                    // two.
                    ok = ok && got[c] >= lo - 1 && got[c] <= hi;
                }
            }
            ok = ok && out[i] == ModelBlendedFor(coverage[i], reference[i], d);
            if (!ok) {
                ++failures;
                ADD_FAILURE() << "coverage " << coverage[i] << " ref " << Hex(reference[i]) << " line "
                              << Hex(static_cast<uint32_t>(r.args.lineColor)) << " ground "
                              << Hex(static_cast<uint32_t>(r.args.backgroundColor)) << " mix " << r.args.imageColorMix
                              << " transparency " << r.args.backgroundTransparency << ": got " << Hex(out[i])
                              << ", model " << Hex(ModelBlendedFor(coverage[i], reference[i], d));
            }
        }
    }
    EXPECT_EQ(failures, 0);
}

// ---------------------------------------------------------------------------
// The pair of (v × mul + add) >> 24 the finishing's vector form takes the
// empty pixels' fields by.

// Whether mul and add give f at every v, or at most `slack` above it, the
// sum within 32 bits.
bool Reproduces(const std::vector<uint32_t>& f, uint32_t slack, uint32_t mul, uint32_t add) {
    for (size_t v = 0; v < f.size(); ++v) {
        // Summed in 64 bits so that a result beyond 32 bits is seen and rejected below instead of
        // wrapping to a plausible small one.
        const uint64_t sum = uint64_t{mul} * v + add;
        // A mul of 2^24 is a slope of exactly 1, the steepest allowed. For a third of v, mul
        // 5592406 with add 0 works: 3 × 5592406 = 16777218 is just over 2^24, so v = 3 gives 1,
        // while v = 2 still gives 0.
        if (mul > (1u << 24) || sum > 0xFFFFFFFFull || (sum >> 24) < f[v] || (sum >> 24) > f[v] + slack) return false;
    }
    return true;
}

TEST(FitFloorAffine, FindsAPairWhereOneExistsAndNoneElse) {
    auto of = [](int n, auto rule) {
        std::vector<uint32_t> f(static_cast<size_t>(n));
        for (int v = 0; v < n; ++v) f[static_cast<size_t>(v)] = static_cast<uint32_t>(rule(v));
        return f;
    };
    // The cases that must not fit each break a limit of the form. A falling function would need a
    // negative slope. v + 1 reaches 256, which takes a sum of 2^32. 29, 29, 29, 31 needs a rise of
    // more than 1 between v = 2 and v = 3, hence a mul above 2^24; with a slack of 1 the third
    // value may be 30 and it fits. 0, 2, 0, 2 has to fall again even with that slack.
    struct Case {
        const char* name;
        std::vector<uint32_t> f;
        bool fits;
        uint32_t slack = 0;
    };
    // v less one at every third v and at a few others, as a blend whose
    // weights give 1 only up to rounding makes of the bytes.
    const auto nearlyIdentity = of(256, [](int v) { return v % 3 == 2 || v % 41 == 7 ? v - 1 : v; });
    std::vector<Case> cases = {
        {"identity", of(256, [](int v) { return v; }), true},
        {"all 0", of(256, [](int) { return 0; }), true},
        {"all 255", of(256, [](int) { return 255; }), true},
        {"one value", of(1, [](int) { return 77; }), true},
        {"a third", of(256, [](int v) { return v / 3; }), true},
        {"0.7 v + 20.45, in doubles", of(256, [](int v) { return static_cast<int>(0.7 * v + 20.45); }), true},
        {"0.7 v + 20.4, in doubles, whose products fall either side of whole numbers",
         of(256, [](int v) { return static_cast<int>(0.7 * v + 20.4); }), false},
        {"a step of 2 after a run of 3", of(256, [](int v) { return v < 3    ? 29
                                                                    : v == 3 ? 31
                                                                             : 31 + (v - 3) * 3 / 4; }),
         false},
        {"falling", of(256, [](int v) { return 255 - v; }), false},
        {"a value beyond a byte", of(256, [](int v) { return v + 1; }), false},
        {"a third of v, then the same of that", of(256, [](int v) { return (v / 3) * 2 / 3; }), false},
        {"v less one at some v", nearlyIdentity, false},
        {"v less one at some v, with a slack of 1", nearlyIdentity, true, 1},
        {"all 255, with a slack of 1", of(256, [](int) { return 255; }), true, 1},
        {"a third of v, then the same of that, with a slack of 1", of(256, [](int v) { return (v / 3) * 2 / 3; }), true,
         1},
        {"a step of 2 after a run of 3, with a slack of 1",
         of(256, [](int v) { return v < 3    ? 29
                                    : v == 3 ? 31
                                             : 31 + (v - 3) * 3 / 4; }), true, 1},
        {"0, 2, 0, 2, ... with a slack of 1", of(256, [](int v) { return v % 2 == 0 ? 0 : 2; }), false, 1},
    };
    runs::Rng rng(4242);
    // Pairs drawn at random, and the functions they give: each must be found
    // (by the same pair or another).
    for (int k = 0; k < 400; ++k) {
        // One is added because Below excludes its bound, and 2^24 itself, the slope of 1, has to
        // be among the draws.
        const uint32_t mul = rng.Below((1u << 24) + 1);
        // The largest upper part of add, in units of 256, for which the sum at v = 255 still fits
        // 32 bits. For mul = 2^24 the rest is 4294967295 - 4278190080 = 16777215, which gives
        // 65535.
        const uint32_t top = static_cast<uint32_t>(((uint64_t{1} << 32) - 1 - uint64_t{mul} * 255) >> 8);
        const uint32_t add = static_cast<uint32_t>((uint64_t{rng.U32()} % (uint64_t{top} + 1)) << 8) | rng.Below(256);
        // Every fifth function is cut to a random length from 1 to 256, since a short one
        // constrains the pair less and must still be found.
        const int n = k % 5 == 0 ? 1 + static_cast<int>(rng.Below(256)) : 256;
        // The low byte of add is drawn without regard to what is left, so at the largest upper
        // part the sum can overshoot by up to 255. Such a pair does not keep to the form and is no
        // proof that a fit exists, so it is dropped.
        if (uint64_t{mul} * static_cast<uint64_t>(n - 1) + add > 0xFFFFFFFFull) continue;
        cases.push_back({"a random pair", of(n, [&](int v) { return (uint64_t{mul} * v + add) >> 24; }), true});
    }
    for (const Case& c : cases) {
        uint32_t mul = 0, add = 0;
        const bool fitted = kv::FitFloorAffine(c.f.data(), static_cast<int>(c.f.size()), c.slack, &mul, &add);
        EXPECT_EQ(fitted, c.fits) << c.name << " of " << c.f.size() << " values, starting " << c.f[0];
        if (fitted) {
            EXPECT_TRUE(Reproduces(c.f, c.slack, mul, add)) << c.name << ": mul " << mul << ", add " << add;
        }
    }
    // A function of no values counts as not fitted. The one-element array only provides a valid
    // pointer to pass along with the count of 0.
    uint32_t mul = 0, add = 0;
    const uint32_t none[1] = {0};
    EXPECT_FALSE(kv::FitFloorAffine(none, 0, 0, &mul, &add));
}

TEST(MapLevels, AgreesWithTheModelOnRandomSettings) {
    std::mt19937 rng(77);
    int failures = 0;
    for (int s = 0; s < 250 && failures < 10; ++s) {
        const RandomSetting r = RandomFinish(rng);
        const kv::Derived& d = r.derived;
        const std::vector<int32_t> table = ToneTableFor(d);
        std::vector<uint32_t> plane(400);
        // One value in eight is any 32-bit number, mostly far beyond 65280, to exercise the clamp
        // at the top; the others are proper line values.
        for (uint32_t& v : plane) v = (rng() % 8 == 0) ? static_cast<uint32_t>(rng()) : RandomCoverage(rng);
        const std::vector<uint32_t> out = MapAll(plane, d, table);
        for (size_t i = 0; i < plane.size(); ++i) {
            // The model reads the very table given to the stage, so this compares band, index and
            // clamp. How the table itself is built plays no part in the outcome.
            const uint32_t expected =
                ModelMapLevel(plane[i], d.finish.levelScale, table.data(), d.finish.outputExponent, d.finish.levelBase);
            if (out[i] != expected || out[i] > 65280) {
                ++failures;
                ADD_FAILURE() << "value " << plane[i] << " levels " << r.args.levelHigh << "/" << r.args.levelLow
                              << " gamma " << r.args.outputGamma << ": got " << out[i] << ", model " << expected;
            }
        }
    }
    EXPECT_EQ(failures, 0);
}

TEST(CompositeSolid, AgreesWithTheModelOnRandomInputs) {
    std::mt19937 rng(5);
    int failures = 0;
    constexpr int kPixels = 400;
    for (int s = 0; s < 100 && failures < 10; ++s) {
        // Half of the colours keep all 32 bits, so the or into alpha is tested with a top byte
        // that is not 0; the other half are plain colours whose alpha comes from the coverage
        // alone.
        const int32_t lineColor = (rng() % 2) ? static_cast<int32_t>(rng()) : static_cast<int32_t>(rng() & 0xFFFFFFu);
        std::vector<uint32_t> coverage(kPixels), reference(kPixels);
        for (int i = 0; i < kPixels; ++i) {
            coverage[i] = RandomCoverage(rng);
            // One reference in six is forced to alpha 0. Left to chance it would be one in 256,
            // too few to test well that such pixels are cleared.
            reference[i] = (rng() % 6 == 0) ? (rng() & 0xFFFFFFu) : static_cast<uint32_t>(rng());
        }
        const std::vector<uint32_t> out = Solid(coverage, lineColor, reference, s % 4);
        for (int i = 0; i < kPixels; ++i) {
            const uint32_t expected = ModelSolid(coverage[i], lineColor, reference[i]);
            if (out[i] != expected) {
                ++failures;
                ADD_FAILURE() << "coverage " << coverage[i] << " ref " << Hex(reference[i]) << " colour "
                              << Hex(static_cast<uint32_t>(lineColor)) << ": got " << Hex(out[i]) << ", model "
                              << Hex(expected);
            }
        }
    }
    EXPECT_EQ(failures, 0);
}

TEST(Compositing, WritesNothingForEmptyOrNegativeSizes) {
    const kv::Derived d = Derive(FinishArgs{});
    const std::vector<uint32_t> coverage(16, 65280), reference(16, 0xFFFFFFFFu);
    const int32_t sizes[][2] = {{5, 0}, {0, 5}, {3, -2}, {-2, 3}, {0, 0}};  // width, height
    for (const auto& wh : sizes) {
        // Fresh memory for each size, so that a stray write is blamed on the size that caused it.
        // Full coverage over an opaque white reference means that a pixel written by either stage
        // would differ from the filling.
        PixelMemory solid(16, 1), blended(16, 2);
        kv::CompositeSolid(coverage.data(), -1, wh[0], wh[1], solid.pixels(), reference.data());
        kv::CompositeBlended(d.finish.backgroundWeight, coverage.data(), 1, 2, 3, 4, 5, 6, d.finish.backgroundOpacity,
                             d.finish.imageMix, wh[0], wh[1], blended.pixels(), reference.data());
        EXPECT_TRUE(solid.Untouched()) << wh[0] << "x" << wh[1];
        EXPECT_TRUE(blended.Untouched()) << wh[0] << "x" << wh[1];
    }
}

// Puts the thread count back however the test ends.
struct ThreadCountRestorer {
    // Read when the object is made, so it has to be declared before the first change of the thread
    // count. The destructor is needed because a failing ASSERT returns from the middle of the
    // test.
    int saved = omp_get_max_threads();
    ~ThreadCountRestorer() { omp_set_num_threads(saved); }
};

TEST(Finishing, SameResultsWithOneTwoThreeAndEightThreads) {
    const ThreadCountRestorer restore;
    std::mt19937 rng(31337);
    // 37 is a multiple of none of 2, 3 and 8 either, so a division by whole rows is uneven as
    // well.
    constexpr int32_t kHeight = 37, kWidth = 111;  // 4107 pixels: shares of unequal size
    constexpr size_t n = static_cast<size_t>(kHeight) * kWidth;
    FinishArgs f;
    // No parameter is left neutral: the band starts at 13 × 256 = 3328 and is 188 × 256 = 48128
    // wide, the gamma calls for a tone table, and both the reference and the transparency enter
    // the blend. Every stage therefore does its full work in the threaded runs.
    f.levelHigh = 201;
    f.levelLow = 13;
    f.outputGamma = 170;
    f.imageColorMix = 45;
    f.backgroundTransparency = 20;
    f.lineColor = 0x5A2B9C;
    f.backgroundColor = 0xE0D0C0;
    const kv::Derived d = Derive(f);
    const std::vector<int32_t> table = ToneTableFor(d);
    std::vector<uint32_t> strokes(n), reference(n);
    for (size_t i = 0; i < n; ++i) {
        strokes[i] = RandomCoverage(rng);
        reference[i] = rng();
    }

    struct Run {
        std::vector<uint32_t> mapped, solid, blended;
    };
    // One pass of the whole chain. It starts from a new copy of the strokes, because MapLevels
    // overwrites its plane and a second run on mapped values would differ for that reason alone.
    // Both composites then read the mapped plane, so the levels have to be done first.
    auto run = [&](int threads) {
        omp_set_num_threads(threads);
        Run r;
        r.mapped = strokes;
        kv::MapLevels(d.finish.levelScale, table.data(), r.mapped.data(), d.finish.outputExponent, d.finish.levelBase,
                      kWidth, kHeight);
        PixelMemory solid(n, 1), blended(n, 2);
        kv::CompositeSolid(r.mapped.data(), f.lineColor, kWidth, kHeight, solid.pixels(), reference.data());
        kv::CompositeBlended(d.finish.backgroundWeight, r.mapped.data(), d.finish.backgroundBlue,
                             d.finish.backgroundGreen, d.finish.backgroundRed, d.finish.lineBlue, d.finish.lineGreen,
                             d.finish.lineRed, d.finish.backgroundOpacity, d.finish.imageMix, kWidth, kHeight,
                             blended.pixels(), reference.data());
        EXPECT_TRUE(solid.GuardsIntact());
        EXPECT_TRUE(blended.GuardsIntact());
        r.solid = solid.all();
        r.blended = blended.all();
        return r;
    };
    const Run one = run(1);
    // The single-thread run is itself checked against the model.
    for (size_t i = 0; i < n; ++i) {
        const uint32_t level =
            ModelMapLevel(strokes[i], d.finish.levelScale, table.data(), d.finish.outputExponent, d.finish.levelBase);
        // ASSERT here, since this run is the yardstick for the ones below: once it is wrong,
        // comparing others with it says nothing. The composites are checked against the model's
        // level, not the stage's, and the line before has just shown the two to be equal.
        ASSERT_EQ(one.mapped[i], level) << i;
        ASSERT_EQ(one.solid[i], ModelSolid(level, f.lineColor, reference[i])) << i;
        ASSERT_EQ(one.blended[i], ModelBlendedFor(level, reference[i], d)) << i;
    }
    for (int threads : {2, 3, 8}) {
        // Plain equality of the whole planes is enough, with no model: each pixel depends on its
        // own inputs only, so the way the work is shared out may not change a single bit.
        const Run many = run(threads);
        EXPECT_EQ(many.mapped, one.mapped) << threads << " threads";
        EXPECT_EQ(many.solid, one.solid) << threads << " threads";
        EXPECT_EQ(many.blended, one.blended) << threads << " threads";
    }
}

}  // namespace
