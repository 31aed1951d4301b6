// Line extraction: tone curve, strength map and the sorting of strengths into
// the eight direction planes, checked on worked examples and against the
// naive model in models/extract_model.h.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "extract/extract.h"
#include "models/extract_model.h"

namespace {

// Output buffers are filled with this before a call, so a word that was never written can be told
// from a result. The strengths used here run from 0 to 65280, far below it, so no real result can
// be mistaken for it.
constexpr uint32_t kSentinel = 0xDEADBEEFu;

// Blue sits in the lowest byte and alpha in the highest. The arguments are not masked, so each
// must lie in 0 to 255 or it would spill into the next channel.
uint32_t Px(uint32_t b, uint32_t g, uint32_t r, uint32_t a) { return b | g << 8 | r << 16 | a << 24; }

// The given image as the caller's bytes (blue, green, red, alpha), starting
// `offset` bytes into the returned buffer.
std::vector<uint8_t> AsBytes(const std::vector<uint32_t>& px, size_t offset) {
    // Four filler bytes follow the last pixel and `offset` of them precede the first. The filler
    // is non-zero, so reading from the wrong start gives wrong colours and not harmless zeros.
    std::vector<uint8_t> out(offset + 4 * px.size() + 4, 0xA5);
    // Shifting takes the bytes out lowest first, so the buffer holds blue, green, red, alpha
    // whatever the byte order of the host.
    for (size_t i = 0; i < px.size(); ++i)
        for (int k = 0; k < 4; ++k) out[offset + 4 * i + k] = static_cast<uint8_t>(px[i] >> (8 * k));
    return out;
}

std::vector<int32_t> ProductionTable(double e) {
    // Valid entries lie between 0 and 65280, so an entry that BuildToneTable leaves unwritten
    // keeps this negative value and fails the comparisons.
    std::vector<int32_t> t(kv::kToneEntries, -12345);
    kv::BuildToneTable(t.data(), e);
    return t;
}

// ---------------------------------------------------------------- tone table

TEST(ToneTable, KnownEntries) {
    struct Case {
        double e;
        int index;
        int32_t expected;
    };
    // An entry is (index / 1024)^e × 65280, truncated. For e = 2 and index 1023 that is 65280 ×
    // 1046529 / 1048576 = 65152.56, hence 65152. The divisor is 1024 and not 1023, so the last
    // entry stays below 65280 for these positive exponents.
    const Case cases[] = {
        {2.0, 1023, 65152}, {0.5, 1023, 65248}, {1.5, 1023, 65184}, {2.0, 511, 16256}, {2.0, 0, 0},
        {0.5, 0, 0},        {1.0, 512, 32640},  {1.0, 1023, 65216}, {0.0, 0, 65280},   {0.0, 1023, 65280},
    };
    for (const Case& c : cases) {
        std::vector<int32_t> t = ProductionTable(c.e);
        EXPECT_EQ(t[c.index], c.expected) << "e=" << c.e << " entry " << c.index;
    }
}

// Entry 0 is the special one here: 0 to the power 0 counts as 1, as std::pow defines it, so the
// table has no dip to 0 at its start.
TEST(ToneTable, ZeroExponentIsFlatFullScale) {
    std::vector<int32_t> t = ProductionTable(0.0);
    for (int i = 0; i < kv::kToneEntries; ++i) ASSERT_EQ(t[i], 65280) << "entry " << i;
}

TEST(ToneTable, NegativeAndNaNExponentsSaturateAtFullScale) {
    // With a negative exponent the power of a fraction is above 1, and for entry 0 it is infinite.
    // Converting such a product, or NaN, to int32_t has no defined result, so these exponents are
    // checked against the fixed limit and not against the plain formula.
    const double exps[] = {
        -0.5, -1.0, -2.5, -1e9, -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
    for (double e : exps) {
        std::vector<int32_t> t = ProductionTable(e);
        for (int i = 0; i < kv::kToneEntries; ++i) ASSERT_EQ(t[i], 65280) << "e=" << e << " entry " << i;
    }
}

TEST(ToneTable, EveryEntryIsTheTruncatedPowerForNonNegativeExponents) {
    // The extremes stay within range: 1e-300 gives 0 for entry 0 and full scale for the rest,
    // while infinity gives 0 throughout, as the bases are all below 1. The neighbours of 1.0 check
    // that nearly linear curves are still computed as powers.
    std::vector<double> exps = {0.0,
                                1e-300,
                                0.01,
                                0.5,
                                1.0,
                                1.5,
                                2.0,
                                3.0,
                                7.25,
                                100.0,
                                std::nextafter(1.0, 2.0),
                                std::nextafter(1.0, 0.0),
                                std::numeric_limits<double>::infinity()};
    // A fixed seed keeps the forty extra exponents the same from run to run, so a failure can be
    // repeated.
    std::mt19937 rng(1234);
    std::uniform_real_distribution<double> dist(0.0, 5.0);
    for (int k = 0; k < 40; ++k) exps.push_back(dist(rng));
    for (double e : exps) {
        std::vector<int32_t> got = ProductionTable(e), want(kv::kToneEntries);
        // The reference is computed in double and truncated by the cast. For exponents of 0 and
        // above the power lies in 0 to 1, so the product never exceeds 65280 and the cast is well
        // defined.
        for (int i = 0; i < kv::kToneEntries; ++i) want[i] = static_cast<int32_t>(std::pow(i / 1024.0, e) * 65280.0);
        for (int i = 0; i < kv::kToneEntries; ++i) ASSERT_EQ(got[i], want[i]) << "e=" << e << " entry " << i;
        // The model is held to the same values, because later tests use its table to judge the
        // strength map.
        ASSERT_EQ(got, kv::model::ToneTable(e)) << "e=" << e;
    }
}

TEST(ToneLookup, IndexIsScaledAndTruncated) {
    // With each entry equal to its own index, the value that ToneLookup returns is the index it
    // chose.
    std::vector<int32_t> identity(kv::kToneEntries);
    for (int i = 0; i < kv::kToneEntries; ++i) identity[i] = i;
    // The expected index is v × 1023 / 65280, truncated. 63 gives 0.99 and so 0, 64 gives 1.003
    // and so 1, and 65216 gives 1021.997 and so 1021. Only the full 65280 reaches the last entry,
    // 1023.
    const std::pair<uint32_t, int32_t> cases[] = {
        {0, 0}, {63, 0}, {64, 1}, {32640, 511}, {65216, 1021}, {65280, 1023},
    };
    for (const auto& c : cases) EXPECT_EQ(kv::ToneLookup(identity.data(), c.first), c.second) << "v=" << c.first;
}

// -------------------------------------------------------------- strength map

uint32_t StrengthOf(uint32_t given, uint32_t ref, int32_t cut, double e, const int32_t* table) {
    // Runs the stage on a 1 × 1 image. Had the stage skipped the pixel, the sentinel in `out`
    // would come back and match none of the expected strengths.
    std::vector<uint8_t> bytes = AsBytes({given}, 0);
    uint32_t out = kSentinel;
    kv::ComputeStrengthMap(table, &out, cut, e, 1, 1, bytes.data(), &ref);
    return out;
}

// Turns a lineCut setting into the limit that the stage compares with q, the scaled ratio of
// reference to given. 0 gives 65280, which cuts nothing up to full scale; 255 gives 0, which keeps
// only q = 0; 300 gives −11520, which cuts everything.
int32_t Cut(int lineCut) { return (255 - lineCut) * 256; }

TEST(StrengthMap, WorkedExamples) {
    const uint32_t grey200 = Px(200, 200, 200, 255), grey100 = Px(100, 100, 100, 255);
    const uint32_t white = Px(255, 255, 255, 255), black = Px(0, 0, 0, 255);
    struct Case {
        const char* name;
        uint32_t given, ref;
        int32_t cut;
        double e;
        uint32_t expected;
    };
    // The result is 65280 − q, or 65280 − table[lookup(q)] when e is not 1. Grey 200 over 100 has
    // q = 32640, so e = 1 leaves 32640. With e = 2 the lookup picks entry 511, which holds 16256,
    // and the result is 49024. Even without a line, e = 2 leaves 65280 − 65152 = 128. In the
    // lineCut 128 pair the limit is 127 × 256 = 32512, and reference 127 has q = 127 × 255 =
    // 32385, just below it.
    const Case cases[] = {
        {"ref alpha 0", grey200, Px(0, 0, 0, 0), Cut(0), 1.0, 0},
        {"ref alpha 0 with a curve", grey200, Px(0, 0, 0, 0), Cut(0), 2.0, 0},
        {"ref alpha 0, flat curve", grey200, Px(10, 10, 10, 0), Cut(0), 0.0, 0},
        {"ref alpha 0, everything cut", grey200, Px(0, 0, 0, 0), Cut(300), 0.5, 0},
        {"ref equals given", grey100, grey100, Cut(0), 1.0, 0},
        {"ref brighter", grey100, grey200, Cut(0), 1.0, 0},
        {"200 over 100", grey200, grey100, Cut(0), 1.0, 32640},
        {"given alpha plays no part", Px(200, 200, 200, 0), grey100, Cut(0), 1.0, 32640},
        {"black ref", grey200, black, Cut(0), 1.0, 65280},
        {"black ref, lineCut above 255", grey200, black, Cut(256), 1.0, 0},
        {"black given", black, grey100, Cut(0), 1.0, 0},
        {"black given, black ref", black, black, Cut(0), 1.0, 0},
        {"lineCut 255 cuts a half line", grey200, grey100, Cut(255), 1.0, 0},
        {"lineCut 255 keeps a full line", grey200, black, Cut(255), 1.0, 65280},
        {"lineCut 128, ref 127 kept", white, Px(127, 127, 127, 255), Cut(128), 1.0, 32895},
        {"lineCut 128, ref 128 cut", white, Px(128, 128, 128, 255), Cut(128), 1.0, 0},
        {"e=2, no line", grey100, grey100, Cut(0), 2.0, 128},
        {"e=2, full line", grey200, black, Cut(0), 2.0, 65280},
        {"e=2, 200 over 100", grey200, grey100, Cut(0), 2.0, 49024},
        {"e=0, full line", grey200, black, Cut(0), 0.0, 0},
        {"e=0, half line", grey200, grey100, Cut(0), 0.0, 0},
        // One channel at a time over white: q is the channel's weight.
        {"red weight", white, Px(0, 0, 255, 255), Cut(0), 1.0, 65280 - 77 * 255},
        {"green weight", white, Px(0, 255, 0, 255), Cut(0), 1.0, 65280 - 150 * 255},
        {"blue weight", white, Px(255, 0, 0, 255), Cut(0), 1.0, 65280 - 29 * 255},
    };
    for (const Case& c : cases) {
        // For e = 1 the table must not be read, so it is filled with a value that would push a
        // result far outside the valid range if it were looked up.
        std::vector<int32_t> table = c.e != 1.0 ? ProductionTable(c.e) : std::vector<int32_t>(1024, -99999);
        EXPECT_EQ(StrengthOf(c.given, c.ref, c.cut, c.e, table.data()), c.expected) << c.name;
    }
}

TEST(StrengthMap, OnlyAnExponentOfExactlyOneSkipsTheTable) {
    // A marker table shows whether the lookup happened: through it every
    // pixel with a visible reference gets 65280 - 1000.
    const std::vector<int32_t> marker(kv::kToneEntries, 1000);
    // This pair has q = 32640, so the linear path gives 32640 and the marker table gives 64280.
    // The two paths can't be confused.
    const uint32_t given = Px(200, 200, 200, 255), ref = Px(100, 100, 100, 255);
    EXPECT_EQ(StrengthOf(given, ref, Cut(0), 1.0, marker.data()), 32640u);
    // The nearest doubles on either side of 1.0 rule out a comparison with a tolerance, and NaN,
    // which equals nothing, has to take the table path as well.
    const double others[] = {std::nextafter(1.0, 2.0), std::nextafter(1.0, 0.0),
                             std::numeric_limits<double>::quiet_NaN(), 0.0, 2.0};
    for (double e : others) {
        EXPECT_EQ(StrengthOf(given, ref, Cut(0), e, marker.data()), 64280u) << "e=" << e;
        // A reference with alpha 0 gives 0 before the marker can show, so transparency takes
        // precedence over the curve.
        EXPECT_EQ(StrengthOf(given, Px(1, 2, 3, 0), Cut(0), e, marker.data()), 0u) << "alpha 0, e=" << e;
    }
}

TEST(StrengthMap, EmptyOrNegativeSizeWritesNothing) {
    // Black references under grey would give full strength, so a single pixel processed by mistake
    // would replace the sentinel.
    const std::vector<uint32_t> ref(16, Px(0, 0, 0, 255));
    const std::vector<uint8_t> given = AsBytes(std::vector<uint32_t>(16, Px(200, 200, 200, 255)), 0);
    const std::pair<int, int> sizes[] = {{5, 0}, {0, 5}, {0, 0}, {3, -2}, {-2, 3}};  // width, height
    for (const auto& s : sizes) {
        std::vector<uint32_t> out(16, kSentinel);
        // A null table is enough here, since the exponent is exactly 1 and there are no pixels to
        // process.
        kv::ComputeStrengthMap(nullptr, out.data(), Cut(0), 1.0, s.first, s.second, given.data(), ref.data());
        EXPECT_EQ(out, std::vector<uint32_t>(16, kSentinel)) << "width " << s.first << " height " << s.second;
    }
}

// Random pixel pairs, weighted toward the special cases: transparent and
// black references, black given pixels, equal pixels and darker references.
void RandomPairs(std::mt19937& rng, size_t n, std::vector<uint32_t>& given, std::vector<uint32_t>& ref) {
    std::uniform_int_distribution<uint32_t> any;
    std::uniform_int_distribution<int> pick(0, 9);
    given.resize(n);
    ref.resize(n);
    for (size_t i = 0; i < n; ++i) {
        // Setting the lowest alpha bit makes the reference alpha non-zero, so only case 0 below
        // produces a transparent reference.
        uint32_t g = any(rng), r = any(rng) | 0x01000000u;
        // Values 5 to 9 fall to the default, so about half of the pairs stay fully random and each
        // special case gets about a tenth.
        switch (pick(rng)) {
            case 0:
                r &= 0x00FFFFFFu;
                break;  // transparent reference
            case 1:
                r &= 0xFF000000u;
                break;  // black reference
            case 2:
                g &= 0xFF000000u;
                break;  // black given pixel
            case 3:
                r = (g & 0x00FFFFFFu) | 0xFF000000u;
                break;  // equal colours
            case 4: {   // reference a shade darker
                // Each channel is scaled by 3/4 and truncated, for example 200 to 150 and 1 to 0,
                // so no channel of the reference is brighter than the given one.
                uint32_t b = (g & 255) * 3 / 4, gg = ((g >> 8) & 255) * 3 / 4, rr = ((g >> 16) & 255) * 3 / 4;
                // The alpha is drawn from 1 to 255. Zero would turn this pair into another
                // transparent reference.
                r = Px(b, gg, rr, 1 + any(rng) % 255);
                break;
            }
            default:
                break;
        }
        given[i] = g;
        ref[i] = r;
    }
}

TEST(StrengthMap, MatchesModelOnRandomPixels) {
    std::mt19937 rng(20240611);
    // The lineCut range runs past both ends of 0 to 255, so limits above full scale and below zero
    // are exercised too.
    std::uniform_int_distribution<int> size(1, 3000), lineCut(-20, 275);
    std::uniform_real_distribution<double> curve(0.0, 4.0);
    // The exact 1.0 is listed twice, so the path without the table gets more trials. Its next
    // larger double must still go through the table.
    const double fixedExps[] = {1.0, 1.0, 2.0, 0.5, 0.0, std::nextafter(1.0, 2.0)};
    for (int trial = 0; trial < 60; ++trial) {
        // The first four trials use 1 to 4 pixels, the sizes where code that works on groups of
        // pixels has only a remainder to handle.
        const size_t n = trial < 4 ? static_cast<size_t>(trial + 1) : static_cast<size_t>(size(rng));
        const int32_t cut = trial % 3 == 0 ? Cut(0) : Cut(lineCut(rng));
        // Six of every seven trials walk through the fixed exponents and the seventh draws a
        // random one.
        const double e = trial % 7 < 6 ? fixedExps[trial % 7] : curve(rng);
        const size_t offset = trial % 4;  // the caller's pixels need not be aligned
        std::vector<uint32_t> given, ref;
        RandomPairs(rng, n, given, ref);
        const std::vector<uint8_t> bytes = AsBytes(given, offset);
        // Each side uses its own table, so an error shared through a single table can't hide a
        // difference between stage and model.
        const std::vector<int32_t> table = ProductionTable(e), modelTable = kv::model::ToneTable(e);

        std::vector<uint32_t> got(n, kSentinel);
        // As a width × height image of n pixels: one row of n.
        kv::ComputeStrengthMap(table.data(), got.data(), cut, e, static_cast<int32_t>(n), 1, bytes.data() + offset,
                               ref.data());
        for (size_t i = 0; i < n; ++i) {
            uint32_t want = kv::model::Strength(given[i], ref[i], cut, e, modelTable);
            ASSERT_EQ(got[i], want) << "trial " << trial << " n=" << n << " offset " << offset << " cut " << cut
                                    << " e=" << e << " index " << i << std::hex << " given 0x" << given[i] << " ref 0x"
                                    << ref[i];
        }
    }
}

TEST(StrengthMap, TwoDimensionalShapeCoversEveryPixel) {
    std::mt19937 rng(77);
    const int w = 13, h = 7;
    std::vector<uint32_t> given, ref;
    // The 13 × 7 shape has 91 pixels, and both sides are odd, so neither rows nor the whole image
    // split evenly into small groups.
    RandomPairs(rng, w * h, given, ref);
    const std::vector<uint8_t> bytes = AsBytes(given, 1);
    // Three extra words after the image act as a guard. They must still hold the sentinel after
    // the call.
    std::vector<uint32_t> got(w * h + 3, kSentinel);
    kv::ComputeStrengthMap(nullptr, got.data(), Cut(40), 1.0, w, h, bytes.data() + 1, ref.data());
    // At exponent 1 neither side consults a tone table, so the stage gets a null pointer and the
    // model an empty vector.
    const std::vector<int32_t> none;
    for (int i = 0; i < w * h; ++i)
        ASSERT_EQ(got[i], kv::model::Strength(given[i], ref[i], Cut(40), 1.0, none)) << "index " << i;
    for (int i = w * h; i < w * h + 3; ++i) EXPECT_EQ(got[i], kSentinel) << "wrote past the end at " << i;
}

// ------------------------------------------------------------ classification

struct Planes {
    // Owns the eight planes. The inner vectors must not be resized after construction, because
    // `ptr` holds their data addresses.
    std::vector<std::vector<uint32_t>> p;
    // The plane pointers in the form ClassifyDirections takes. They stay valid when a Planes is
    // moved, since moved vectors hand over their buffers, but in a copy they would still point
    // into the source.
    uint32_t* ptr[8];
    explicit Planes(size_t n, uint32_t fill = kSentinel) : p(8, std::vector<uint32_t>(n, fill)) {
        for (int d = 0; d < 8; ++d) ptr[d] = p[d].data();
    }
};

Planes Classify(const std::vector<uint32_t>& map, int w, int h, uint32_t mask, int32_t s) {
    // The planes start out as sentinels, so the result shows which of them were written. Width and
    // height must not be negative, since the cast to size_t would turn them into a huge length;
    // tests of such sizes call the stage directly.
    Planes planes(static_cast<size_t>(w) * h);
    kv::ClassifyDirections(planes.ptr, map.data(), mask, s, w, h);
    return planes;
}

::testing::AssertionResult SamePlanes(const std::vector<std::vector<uint32_t>>& want,
                                      const std::vector<std::vector<uint32_t>>& got, int w) {
    // Stops at the first difference. The width serves only to turn the index into coordinates for
    // the message. `got` must have planes at least as long as those of `want`.
    for (int d = 0; d < 8; ++d) {
        for (size_t k = 0; k < want[d].size(); ++k) {
            if (want[d][k] != got[d][k]) {
                return ::testing::AssertionFailure() << "plane " << d << " index " << k << " (x " << k % w << ", y "
                                                     << k / w << "): expected " << want[d][k] << ", got " << got[d][k];
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// Shows one score exactly: with only direction d enabled, a threshold one
// below the score lets the pixel in and the score itself keeps it out.
void ExpectScore(const std::vector<uint32_t>& map, int w, int h, int x, int y, int d, int32_t score) {
    const size_t k = static_cast<size_t>(y) * w + x;
    // A centre of 0 would write 0 whether it passed the threshold or not, so nothing could be
    // learnt about its score.
    ASSERT_NE(map[k], 0u) << "the probe needs a non-zero centre";
    // A single enabled direction has no rival, so the threshold alone decides. The comparison is
    // strict: a score of 20020 passes 20019 and fails 20020, and the two calls together fix the
    // score exactly.
    Planes in = Classify(map, w, h, 1u << d, score - 1);
    EXPECT_EQ(in.p[d][k], map[k]) << "direction " << d << " should pass threshold " << score - 1;
    Planes out = Classify(map, w, h, 1u << d, score);
    EXPECT_EQ(out.p[d][k], 0u) << "direction " << d << " should not pass threshold " << score;
}

using Cells = std::vector<std::pair<int, int>>;

// Halves and rounds down for negative values too: −1 gives −1, −2 gives −1 and −3 gives −2. Plain
// division would send −1, 0 and 1 all to 0 and put a step of three cells in the middle of a sloped
// line.
int FloorHalf(int t) { return t >= 0 ? t / 2 : -((1 - t) / 2); }

// Cells of a line through (x0, y0) in direction d, as the classification
// sees one: the two-to-one slopes as steps, not as dotted points.
Cells LineThrough(int x0, int y0, int d, int w, int h) {
    Cells out;
    // The range is wide enough to reach both borders from any start inside the image. Cells
    // outside are dropped further down.
    for (int t = -(w + h); t <= w + h; ++t) {
        int x = x0, y = y0;
        switch (d) {
            case 0:
                y += t;
                break;
            case 1:
                x += t;
                break;
            case 2:
                x += t;
                y += t;
                break;
            case 3:
                x -= t;
                y += t;
                break;
            case 4:
                // Each step covers two cells: t = 0 and 1 stay on the starting row, and t = −2 and
                // −1 lie one row before it. Direction 7 mirrors this in x, and directions 5 and 6
                // do the same with x and y exchanged.
                x += t;
                y += FloorHalf(t);
                break;
            case 5:
                x += FloorHalf(t);
                y += t;
                break;
            case 6:
                x -= FloorHalf(t);
                y += t;
                break;
            case 7:
                x -= t;
                y += FloorHalf(t);
                break;
        }
        if (x >= 0 && x < w && y >= 0 && y < h) out.push_back({x, y});
    }
    return out;
}

std::vector<uint32_t> MapWith(int w, int h, const Cells& cells, uint32_t v) {
    std::vector<uint32_t> map(static_cast<size_t>(w) * h, 0);
    // The cells must lie inside the map, as LineThrough guarantees, because the index isn't
    // checked here. Cells outside the list stay 0.
    for (const auto& c : cells) map[static_cast<size_t>(c.second) * w + c.first] = v;
    return map;
}

TEST(ClassifyDirections, LineExamplesScoreAndWin) {
    const int32_t V = 1001;  // odd, so that the halved scores truncate
    struct Case {
        const char* name;
        int w, h, x, y;
        Cells cells;
        int32_t score[8];
        int winner;
    };
    // For directions 0 to 3 the scores equal five times the sum along the line minus the sum over
    // the 5 × 5 neighbourhood: a vertical line gives 25V − 5V = 20V. On column 0 the border pixel
    // is repeated outwards, so the neighbourhood sums to 15V and 10V remains. The entries of 2502
    // are 5 × 1001 / 2 truncated.
    const Case cases[] = {
        {"vertical", 9, 9, 4, 4, LineThrough(4, 4, 0, 9, 9), {20 * V, 0, 0, 0, 0, 5 * V, 5 * V, 0}, 0},
        {"horizontal", 9, 9, 4, 4, LineThrough(4, 4, 1, 9, 9), {0, 20 * V, 0, 0, 5 * V, 0, 0, 5 * V}, 1},
        {"diagonal (1,1)", 9, 9, 4, 4, LineThrough(4, 4, 2, 9, 9), {0, 0, 20 * V, 0, 5 * V, 5 * V, 0, 0}, 2},
        {"diagonal (-1,1)", 9, 9, 4, 4, LineThrough(4, 4, 3, 9, 9), {0, 0, 0, 20 * V, 0, 0, 5 * V, 5 * V}, 3},
        {"stepped (2,1)", 9, 9, 4, 4, LineThrough(4, 4, 4, 9, 9), {0, 5 * V, 5 * V, 0, 15 * V, 2502, 0, 2502}, 4},
        {"vertical on column 0", 6, 9, 0, 4, LineThrough(0, 4, 0, 6, 9), {10 * V, 0, 0, 0, 0, 2502, 2502, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint32_t> map = MapWith(c.w, c.h, c.cells, V);
        const size_t k = static_cast<size_t>(c.y) * c.w + c.x;
        for (int d = 0; d < 8; ++d) ExpectScore(map, c.w, c.h, c.x, c.y, d, c.score[d]);

        // All directions enabled: the winner's plane alone holds the value,
        // as long as the threshold lies below the winning score.
        const int32_t top = c.score[c.winner];
        // At threshold 0 weaker directions pass as well, such as 5 and 6 at 5V beside a vertical
        // line. Their planes must still hold 0, because only the best direction keeps the pixel.
        for (int32_t s : {0, top - 1}) {
            Planes all = Classify(map, c.w, c.h, 255, s);
            for (int d = 0; d < 8; ++d)
                EXPECT_EQ(all.p[d][k], d == c.winner ? static_cast<uint32_t>(V) : 0u) << "plane " << d << " S=" << s;
        }
        // With the threshold equal to the best score nothing passes, yet the enabled planes must
        // be written with 0 and not left alone.
        Planes none = Classify(map, c.w, c.h, 255, top);
        for (int d = 0; d < 8; ++d) EXPECT_EQ(none.p[d][k], 0u) << "plane " << d << " S=" << top;
    }
}

TEST(ClassifyDirections, EqualScoresGoToTheLowerDirection) {
    // Vertical line without direction 0: 5 and 6 tie at 5V, and 5 wins.
    const std::vector<uint32_t> map = MapWith(9, 9, LineThrough(4, 4, 0, 9, 9), 1000);
    // Mask 0xFE switches direction 0 off. It would otherwise win with 20V, and the tie below it
    // would never decide anything.
    Planes planes = Classify(map, 9, 9, 0xFEu, 0);
    const size_t k = 4 * 9 + 4;
    for (int d = 1; d < 8; ++d) EXPECT_EQ(planes.p[d][k], d == 5 ? 1000u : 0u) << "plane " << d;
    EXPECT_EQ(planes.p[0][k], kSentinel) << "disabled plane 0 was written";
}

TEST(ClassifyDirections, HalvingTruncatesTowardZero) {
    // Direction 4 at the centre: 5 × L − 2 × T = 5 × 3 − 2 × 9 = −3, score −1.
    std::vector<uint32_t> map(25, 0);
    map[2 * 5 + 2] = 1;  // centre, weight 2
    map[2 * 5 + 3] = 1;  // (1, 0), weight 1
    map[0 * 5 + 2] = 7;  // (0, −2), off the line
    // Rounding down would give −2. A score of −1 means that the pixel passes threshold −2 and
    // fails −1, which tells the two roundings apart.
    ExpectScore(map, 5, 5, 2, 2, 4, -1);
}

TEST(ClassifyDirections, FlatMapsScoreZero) {
    const int w = 7, h = 4;
    // In a constant map the line and neighbourhood sums cancel out. This holds at the borders too,
    // where the edge pixels are repeated, so the whole plane can be compared with one value.
    const std::vector<uint32_t> map(w * h, 777);
    struct Case {
        uint32_t mask;
        int32_t s;
        int winner;  // -1: nobody
    };
    // With a threshold of −1 all scores of 0 pass and tie, so the lowest enabled direction takes
    // every pixel: mask 252 has bits 2 to 7 set and gives direction 2. A threshold of 0 already
    // stops them.
    const Case cases[] = {
        {255, -1, 0}, {252, -1, 2}, {0x80, -1, 7}, {255, 0, -1}, {252, 5, -1},
    };
    for (const Case& c : cases) {
        Planes planes = Classify(map, w, h, c.mask, c.s);
        for (int d = 0; d < 8; ++d) {
            // Three outcomes are told apart: a disabled plane keeps its sentinels, the winner's
            // plane holds the map value and the other enabled planes hold 0.
            uint32_t want = !((c.mask >> d) & 1u) ? kSentinel : d == c.winner ? 777u : 0u;
            EXPECT_EQ(planes.p[d], std::vector<uint32_t>(w * h, want))
                << "mask " << c.mask << " S=" << c.s << " plane " << d;
        }
    }
}

TEST(ClassifyDirections, DisabledDirectionsWriteNothing) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<uint32_t> value(0, 65280);
    const int w = 11, h = 6;
    std::vector<uint32_t> map(w * h);
    for (auto& v : map) v = value(rng);
    const std::vector<uint32_t> untouched(w * h, kSentinel);
    // At the smallest int32_t threshold practically any score passes, so only the mask can keep a
    // disabled plane from being written.
    for (int32_t s : {std::numeric_limits<int32_t>::min(), -1, 0}) {
        for (uint32_t mask : {0u, 0xFFFFFF00u}) {  // bits above 7 take no part
            Planes planes = Classify(map, w, h, mask, s);
            for (int d = 0; d < 8; ++d) EXPECT_EQ(planes.p[d], untouched) << "mask " << mask << " plane " << d;
        }
        // Half the directions: their planes are written everywhere, the others nowhere.
        Planes planes = Classify(map, w, h, 0x0Fu | 0x300u, s);
        for (int d = 0; d < 8; ++d) {
            for (int k = 0; k < w * h; ++k) {
                if (d >= 4) {
                    ASSERT_EQ(planes.p[d][k], kSentinel) << "plane " << d << " index " << k;
                } else {
                    // Which direction wins isn't checked here, only that each pixel was written
                    // with 0 or its own strength.
                    ASSERT_TRUE(planes.p[d][k] == 0 || planes.p[d][k] == map[k]) << "plane " << d << " index " << k;
                }
            }
        }
    }
}

TEST(ClassifyDirections, OneByOneImage) {
    const std::vector<uint32_t> map = {500};
    struct Case {
        uint32_t mask;
        int32_t s;
        int winner;
    };
    // With one pixel all neighbours repeat it, so every score is 0 and the cases follow the rules
    // for flat maps. Mask 0x40 leaves only direction 6.
    const Case cases[] = {{255, -1, 0}, {255, 0, -1}, {1, -1, 0}, {1, 0, -1}, {0xFE, -1, 1}, {0x40, -7, 6}};
    for (const Case& c : cases) {
        Planes planes = Classify(map, 1, 1, c.mask, c.s);
        for (int d = 0; d < 8; ++d) {
            uint32_t want = !((c.mask >> d) & 1u) ? kSentinel : d == c.winner ? 500u : 0u;
            EXPECT_EQ(planes.p[d][0], want) << "mask " << c.mask << " S=" << c.s << " plane " << d;
        }
    }
}

TEST(ClassifyDirections, EmptyOrNegativeSizeWritesNothing) {
    const std::vector<uint32_t> map(16, 1000);
    // Two negative sides have a positive product, so for −1 × −1 a check of the pixel count alone
    // would not be enough. Width and height each have to be looked at.
    const std::pair<int, int> sizes[] = {{4, 0}, {0, 4}, {0, 0}, {-1, -1}, {4, -3}, {-3, 4}};  // width, height
    for (const auto& s : sizes) {
        Planes planes(16);
        kv::ClassifyDirections(planes.ptr, map.data(), 255, -1, s.first, s.second);
        for (int d = 0; d < 8; ++d)
            EXPECT_EQ(planes.p[d], std::vector<uint32_t>(16, kSentinel))
                << "width " << s.first << " height " << s.second;
    }
}

// Random strength maps of several kinds; `kind` picks one.
std::vector<uint32_t> RandomMap(std::mt19937& rng, int w, int h, int kind) {
    const size_t n = static_cast<size_t>(w) * h;
    std::uniform_int_distribution<uint32_t> full(0, 65280), small(0, 300);
    std::vector<uint32_t> map(n, 0);
    switch (kind) {
        case 0:  // dense noise
            for (auto& v : map) v = full(rng);
            break;
        case 1: {  // few levels: many equal scores
            const uint32_t levels[] = {0, 255, 65280};
            std::uniform_int_distribution<int> pick(0, 2);
            for (auto& v : map) v = levels[pick(rng)];
            break;
        }
        case 2:  // one constant
            std::fill(map.begin(), map.end(), full(rng));
            break;
        default: {  // sparse lines of one direction on a faint background
            // Kind 3 maps to direction 0 and kind 10 to direction 7. A larger kind would match no
            // case in LineThrough, and the line would shrink to its starting cell.
            const int d = kind - 3;
            const bool faint = rng() % 2;
            if (faint)
                for (auto& v : map) v = small(rng);
            std::uniform_int_distribution<int> px(0, w - 1), py(0, h - 1);
            const int lines = 1 + static_cast<int>(rng() % 3);
            for (int l = 0; l < lines; ++l) {
                // The remainder plus 1 gives 1 to 65280, so a line cell is never 0. Where lines
                // cross, the one drawn later overwrites the earlier one.
                const uint32_t v = 1 + full(rng) % 65280;
                for (const auto& c : LineThrough(px(rng), py(rng), d, w, h))
                    map[static_cast<size_t>(c.second) * w + c.first] = v;
            }
            break;
        }
    }
    return map;
}

TEST(ClassifyDirections, MatchesModelOnRandomMaps) {
    // Many of these shapes are narrower or lower than the 5 × 5 neighbourhood, so a single pixel
    // can meet repeated borders on opposite sides at once.
    std::vector<std::pair<int, int>> shapes = {{1, 1}, {2, 2}, {3, 7}, {7, 3}, {5, 5}, {4, 1}, {2, 3}};
    for (int n : {2, 3, 5, 17}) {
        shapes.push_back({1, n});
        shapes.push_back({n, 1});
    }
    std::mt19937 rng(987654321);
    std::uniform_int_distribution<int> rw(1, 70), rh(1, 50);
    for (int k = 0; k < 30; ++k) shapes.push_back({rw(rng), rh(rng)});
    // Wide rows, so that a row is worked through in more than one piece.
    for (const auto& wide : {std::make_pair(255, 3),
                             {256, 2},
                             {257, 3},
                             {258, 1},
                             {260, 5},
                             {512, 2},
                             {513, 3},
                             {514, 2},
                             {515, 2},
                             {769, 2}})
        shapes.push_back(wide);

    // No direction, all, all but the first two, and only bits that take no part. The loop below
    // adds each direction on its own, which makes twelve masks.
    std::vector<uint32_t> masks = {0, 255, 252, 0xFFFFFF00u};
    for (int d = 0; d < 8; ++d) masks.push_back(1u << d);
    // A full-strength straight line scores 20 × 65280 = 1305600, so the wide range reaches past
    // the scores such a line gives, while the narrow one stays near 0, where weak patterns fall.
    std::uniform_int_distribution<int32_t> bigS(-1500000, 1500000), smallS(-2000, 2000);

    for (const auto& shape : shapes) {
        const int w = shape.first, h = shape.second;
        for (int kind = 0; kind < 11; ++kind) {
            // Each map gets its own generator, and the seed is printed on failure. Shape, kind and
            // seed are then enough to rebuild a failing case without running the ones before it.
            const uint32_t seed = rng();
            std::mt19937 local(seed);
            const std::vector<uint32_t> map = RandomMap(local, w, h, kind);

            // Thresholds: fixed, random, and exactly at a real score (±1),
            // where the strict comparison matters.
            int32_t score[8];
            // Takes the eight scores of one random pixel from the model, so that a threshold can
            // be placed right on a score that occurs in this map.
            kv::model::Scores(map, w, h, static_cast<int>(local() % w), static_cast<int>(local() % h), score);
            const int32_t atScore = score[local() % 8];
            const int32_t thresholds[] = {-1, 0, 1, bigS(local), smallS(local), atScore, atScore - 1, atScore + 1};

            // Each stage call costs a parallel region, so every map gets a
            // few random pairings of mask and threshold rather than all.
            for (int run = 0; run < 4; ++run) {
                const int32_t s = thresholds[local() % 8];
                // Two values beyond the list select random masks: the first with the low eight
                // bits only, the second with all 32 bits, where the upper ones must be ignored.
                const size_t pick = local() % (masks.size() + 2);
                const uint32_t mask = pick < masks.size()    ? masks[pick]
                                      : pick == masks.size() ? local() & 255u
                                                             : local();
                // The expected planes start as sentinels too, so the comparison also proves that
                // disabled planes were left untouched.
                Planes want(map.size());
                kv::model::Classify(want.p, map, w, h, mask, s);
                const std::vector<uint32_t> before = map;
                Planes got = Classify(map, w, h, mask, s);
                ASSERT_TRUE(SamePlanes(want.p, got.p, w))
                    << "shape " << w << "x" << h << " kind " << kind << " seed " << seed << " mask 0x" << std::hex
                    << mask << std::dec << " S=" << s;
                ASSERT_EQ(map, before) << "strength map changed";
            }
        }
    }
}

// ------------------------------------------------------------------ threads

class ThreadCount : public ::testing::Test {
  protected:
    // Puts the thread count back after each test, even one that ended early on a fatal assertion,
    // so that the setting doesn't leak into tests that run later in the same process.
    void TearDown() override { omp_set_num_threads(saved_); }
    // Read when the fixture is constructed, which GoogleTest does anew for each test before its
    // body runs, so the value dates from before the test changes the setting.
    const int saved_ = omp_get_max_threads();
};

// Few of these sizes divide evenly among 2, 3 or 8 threads. Shapes such as 29 × 1 and 5 × 3 have
// fewer rows than the largest thread count, so some threads may get no row at all.
const std::pair<int, int> kUnevenShapes[] = {{37, 13}, {1, 29}, {29, 1}, {101, 7}, {5, 3}, {3, 11}, {64, 9}, {517, 5}};
// 1 has to come first: the tests below store the single-threaded result in that pass and compare
// the later passes with it.
const int kThreadCounts[] = {1, 2, 3, 8};

TEST_F(ThreadCount, ToneTableIsTheSame) {
    for (double e : {0.5, 1.7, 3.0}) {
        // The single-threaded table is the reference. The loop builds it once more with one
        // thread, which also shows that a repeated build gives the same result.
        omp_set_num_threads(1);
        const std::vector<int32_t> one = ProductionTable(e);
        for (int t : kThreadCounts) {
            omp_set_num_threads(t);
            EXPECT_EQ(ProductionTable(e), one) << t << " threads, e=" << e;
        }
    }
}

TEST_F(ThreadCount, StrengthMapIsTheSame) {
    std::mt19937 rng(31337);
    const std::vector<int32_t> table = ProductionTable(1.7);
    for (const auto& shape : kUnevenShapes) {
        const int w = shape.first, h = shape.second;
        std::vector<uint32_t> given, ref;
        RandomPairs(rng, static_cast<size_t>(w) * h, given, ref);
        const std::vector<uint8_t> bytes = AsBytes(given, 1);
        // Covers both paths, without and with the tone table. The table for 1.7 is passed in
        // either case and is ignored at exponent 1.
        for (double e : {1.0, 1.7}) {
            std::vector<uint32_t> one;
            for (int t : kThreadCounts) {
                omp_set_num_threads(t);
                // A fresh buffer for each thread count keeps a pixel that one run missed from
                // being hidden by the result of the run before.
                std::vector<uint32_t> got(given.size(), kSentinel);
                kv::ComputeStrengthMap(table.data(), got.data(), Cut(30), e, w, h, bytes.data() + 1, ref.data());
                if (t == 1) one = got;
                EXPECT_EQ(got, one) << t << " threads, shape " << w << "x" << h << " e=" << e;
            }
        }
    }
}

TEST_F(ThreadCount, ClassificationIsTheSame) {
    std::mt19937 rng(4242);
    for (const auto& shape : kUnevenShapes) {
        const int w = shape.first, h = shape.second;
        // Dense noise, few levels with many ties, and lines in directions 0, 4 and 7. The ties
        // matter because the choice among equal scores must not depend on how the work is divided.
        for (int kind : {0, 1, 3, 7, 10}) {
            const std::vector<uint32_t> map = RandomMap(rng, w, h, kind);
            // 0x5A enables directions 1, 3, 4 and 6. The disabled planes keep their sentinels and
            // are compared as well.
            for (uint32_t mask : {255u, 0x5Au}) {
                std::vector<std::vector<uint32_t>> one;
                for (int t : kThreadCounts) {
                    omp_set_num_threads(t);
                    Planes got = Classify(map, w, h, mask, 100);
                    if (t == 1) one = got.p;
                    EXPECT_TRUE(SamePlanes(one, got.p, w))
                        << t << " threads, shape " << w << "x" << h << " kind " << kind << " mask " << mask;
                }
            }
        }
    }
}

}  // namespace
