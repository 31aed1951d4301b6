// Line extension: every pass against the naive model, the worked examples,
// thread-count independence and the exact divisor.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "base/arith.h"
#include "base/cpu.h"
#include "extend/extend.h"
#include "extend/lanes.h"
#include "models/extend_model.h"
#include "run_configs.h"

namespace {

// 255 × 256, the full-scale value of a plane cell. It divides exactly by 3 and by 5, which keeps
// the worked examples below free of rounding.
constexpr uint32_t kFull = 65280;

// Most tests run thousands of passes over tiny planes, where a full team of
// threads per loop adds only barrier waits on a shared machine. Thread-count
// independence has its own test below, which sets its counts itself.
class FewThreads : public ::testing::Environment {
  public:
    // Google Test runs this before the first test. Taking the minimum lowers the thread count to 4
    // but never raises it on a smaller machine.
    void SetUp() override { omp_set_num_threads(std::min(4, omp_get_max_threads())); }
};
::testing::Environment* const kFewThreads = ::testing::AddGlobalTestEnvironment(new FewThreads);

using runs::Rng;

// A plane with guard cells on both sides, to catch writes outside the image.
class Guarded {
  public:
    // The guard is 64 cells on each side, so only stray writes within that distance of the plane
    // are caught by GuardsIntact.
    static constexpr size_t kGuard = 64;
    static constexpr uint32_t kCanary = 0xA5C3F00Du;
    // The storage is n + 128 cells, all starting as the canary. Index 0 of the plane is cell 64,
    // so callers must fill the plane themselves before they use it as input.
    explicit Guarded(size_t n) : cells_(n + 2 * kGuard, kCanary), n_(n) {}
    uint32_t* data() { return cells_.data() + kGuard; }
    const uint32_t* data() const { return cells_.data() + kGuard; }
    uint32_t& operator[](size_t i) { return data()[i]; }
    std::vector<uint32_t> Inner() const { return std::vector<uint32_t>(data(), data() + n_); }
    bool GuardsIntact() const {
        for (size_t i = 0; i < kGuard; ++i) {
            // The front guard starts at cell 0 and the rear one at kGuard + n_, so one loop checks
            // both. A stray write that happens to store the canary value goes unnoticed.
            if (cells_[i] != kCanary || cells_[kGuard + n_ + i] != kCanary) return false;
        }
        return true;
    }

  private:
    std::vector<uint32_t> cells_;
    size_t n_;
};

// The production pass of `direction`, called as the driver calls it.
void RunPass(int direction, const uint32_t* plane, uint32_t* scratch, uint32_t* stroke, int32_t w, int32_t h,
             int32_t radius, int32_t mergeMode, const int32_t* weights) {
    // Direction 0 takes no mergeMode because the vertical pass stores its means over whatever the
    // stroke plane held, while the others merge into it. Mind the argument order: ExtendSlope
    // takes stroke before scratch, the other passes scratch before stroke, and both have the same
    // type, so the compiler would not notice a swap.
    switch (direction) {
        case 0:
            kv::ExtendVertical(plane, scratch, stroke, radius, w, h, weights);
            break;
        case 1:
            kv::ExtendHorizontal(plane, scratch, stroke, radius, mergeMode, w, h, weights);
            break;
        case 2:
            kv::ExtendDiagonal(plane, scratch, stroke, radius, mergeMode, w, h, weights);
            break;
        case 3:
            kv::ExtendAntiDiagonal(plane, scratch, stroke, radius, mergeMode, w, h, weights);
            break;
        default:
            kv::ExtendSlope(plane, kv::SlopeOrientation(direction, w, h), radius, stroke, scratch, mergeMode, weights);
            break;
    }
}

// Describes the first cell where two planes differ, or succeeds.
::testing::AssertionResult SamePlanes(const std::vector<uint32_t>& got, const std::vector<uint32_t>& want, int32_t w,
                                      const std::string& context) {
    // The sizes must agree before the loop, which indexes both planes by the length of the first.
    if (got.size() != want.size()) {
        return ::testing::AssertionFailure() << context << ": sizes " << got.size() << " vs " << want.size();
    }
    for (size_t i = 0; i < got.size(); ++i) {
        // Planes are stored row by row, so index i is x = i % w and y = i / w; in a plane 7 wide,
        // index 25 is reported as x 4, y 3.
        if (got[i] != want[i]) {
            return ::testing::AssertionFailure() << context << ": first difference at index " << i << " (x " << i % w
                                                 << ", y " << i / w << "): got " << got[i] << ", expected " << want[i];
        }
    }
    return ::testing::AssertionSuccess();
}

enum class MapKind { kNone, kRandom, kExtremes, kFull };
const char* MapName(MapKind k) {
    switch (k) {
        case MapKind::kNone:
            return "none";
        case MapKind::kRandom:
            return "random";
        case MapKind::kExtremes:
            return "extremes";
        default:
            return "all-765";
    }
}

// Builds one weight per pixel in 0..765. The kNone kind falls into the default branch and also
// yields 765s, but the callers then pass a null map instead of this vector.
std::vector<int32_t> MakeWeights(MapKind kind, size_t n, Rng& rng) {
    std::vector<int32_t> weights(n);
    for (auto& wt : weights) {
        switch (kind) {
            case MapKind::kRandom:
                wt = static_cast<int32_t>(rng.Below(766));
                break;
            case MapKind::kExtremes: {
                const uint32_t pick = rng.Below(4);
                // 764 is worth its own share because it sits just below full weight, where
                // truncation first bites: radius 10 becomes 7640 / 765 = 9.
                wt = pick == 0 ? 0 : pick == 1 ? 765 : pick == 2 ? 764 : static_cast<int32_t>(rng.Below(766));
                break;
            }
            default:
                wt = 765;
                break;
        }
    }
    return weights;
}

enum class Fill { kSparse, kDense, kFullRange };

// Sparse planes leave most cells 0, as separate line pixels would, and dense ones fill the whole
// range up to full scale. Full-range planes go far beyond that, so that sums wrap. The contents
// depend only on the state of the generator, so a seed reproduces them.
std::vector<uint32_t> MakePlane(Fill fill, size_t n, Rng& rng) {
    std::vector<uint32_t> plane(n, 0);
    for (auto& v : plane) {
        switch (fill) {
            case Fill::kSparse:
                if (rng.Below(100) < 8) v = rng.Below(3) == 0 ? kFull : 1 + rng.Below(kFull);
                break;
            case Fill::kDense:
                v = rng.Below(kFull + 1);
                break;
            case Fill::kFullRange:
                v = rng.U32();
                break;
        }
    }
    return plane;
}

// One pass to run and to model. The planes and weights are borrowed pointers, so the vectors
// behind them must outlive the struct; neither RunGuarded nor ModelResult changes them.
struct PassInput {
    int direction;
    int32_t w, h, radius, mergeMode;
    const std::vector<uint32_t>* plane;
    const std::vector<uint32_t>* strokeBefore;
    const std::vector<int32_t>* weights;  // null: no map
};

// Runs the production pass on guarded copies (scratch full of garbage) and
// returns the stroke plane; reports writes outside the planes or to the input.
::testing::AssertionResult RunGuarded(const PassInput& in, uint64_t garbageSeed, std::vector<uint32_t>* strokeOut) {
    const size_t n = in.plane->size();
    Guarded plane(n), scratch(n), stroke(n);
    Rng garbage(garbageSeed);
    for (size_t i = 0; i < n; ++i) {
        plane[i] = (*in.plane)[i];
        // The scratch plane starts with random values, so a pass that reads a scratch cell before
        // writing it will most likely disagree with the model instead of passing by luck on zeros.
        scratch[i] = garbage.U32();
        stroke[i] = (*in.strokeBefore)[i];
    }
    RunPass(in.direction, plane.data(), scratch.data(), stroke.data(), in.w, in.h, in.radius, in.mergeMode,
            in.weights ? in.weights->data() : nullptr);
    // The guards are checked before any result is handed over. On failure strokeOut is not
    // assigned, so callers must look at the returned result before they use it.
    if (!plane.GuardsIntact() || !scratch.GuardsIntact() || !stroke.GuardsIntact()) {
        return ::testing::AssertionFailure() << "a write landed outside the planes";
    }
    if (plane.Inner() != *in.plane) return ::testing::AssertionFailure() << "the direction plane changed";
    *strokeOut = stroke.Inner();
    return ::testing::AssertionSuccess();
}

// Works on a copy of the earlier stroke plane, so the production pass and the model both merge
// into the same starting values.
std::vector<uint32_t> ModelResult(const PassInput& in) {
    std::vector<uint32_t> stroke = *in.strokeBefore;
    kv::model::Extend(in.direction, in.plane->data(), stroke.data(), in.w, in.h, in.radius, in.mergeMode,
                      in.weights ? in.weights->data() : nullptr);
    return stroke;
}

std::string Describe(const PassInput& in, uint64_t seed, const char* fill, const char* map) {
    std::ostringstream os;
    os << "direction " << in.direction << ", shape " << in.w << "x" << in.h << ", seed " << seed << ", radius "
       << in.radius << ", mergeMode " << in.mergeMode << ", plane " << fill << ", map " << map;
    return os.str();
}

struct Shape {
    int32_t w, h;
};

// Hand-picked shapes cover single pixels, single rows and columns, and small sizes in both
// orientations. Fourteen more are drawn up to 70 × 50. The generator's seed is fixed, so every
// call, and thus every direction, gets the same 31 shapes.
std::vector<Shape> TestShapes() {
    std::vector<Shape> shapes = {{1, 1}, {1, 9}, {1, 24}, {9, 1}, {24, 1}, {2, 2}, {7, 2}, {2, 7}, {7, 5},
                                 {5, 7}, {9, 5}, {5, 9},  {5, 1}, {1, 5},  {3, 3}, {2, 3}, {3, 2}};
    Rng rng(20240601);
    for (int i = 0; i < 14; ++i)
        shapes.push_back({1 + static_cast<int32_t>(rng.Below(70)), 1 + static_cast<int32_t>(rng.Below(50))});
    return shapes;
}

// Radii around the longer side matter because there a window begins to cover a whole line from any
// pixel; negative ones must act as 0. For the wrapping ones, 2^30 × 4 = 2^32 wraps to 0, and
// 1431655766 × 3 = 4294967298 wraps to 2, which gives radius 2 / 765 = 0.
std::vector<int32_t> TestRadii(Shape s, Rng& rng) {
    const int32_t span = std::max(s.w, s.h);
    return {-1, -1000, INT32_MIN, 0, 1, 2, 3, 4, 5, 8, static_cast<int32_t>(rng.Below(static_cast<uint32_t>(span) + 1)),
            span - 1, span, span + 1, 2 * span + 3, 1000,
            // Under a map, weights that are multiples of 4 (of 3) wrap the
            // 32-bit product with these radii to a small radius.
            1 << 30, 1431655766, INT32_MAX - 1, INT32_MAX};
}

// ---------------------------------------------------------------------------
// Every pass against the naive model.

class ExtendMatchesModel : public ::testing::TestWithParam<int> {};

TEST_P(ExtendMatchesModel, RandomPlanesShapesRadiiMapsAndMergeModes) {
    const int direction = GetParam();
    // Only mode 1 selects the screen merge. Mode -1 must give the same maximum as 0, which catches
    // a test for nonzero where a test for 1 is needed.
    const int32_t modes[] = {0, 1, -1};
    const MapKind maps[] = {MapKind::kNone, MapKind::kRandom, MapKind::kExtremes};
    const Fill fills[] = {Fill::kSparse, Fill::kDense};
    int failures = 0;
    uint64_t seed = 1000 * static_cast<uint64_t>(direction);
    for (Shape s : TestShapes()) {
        const size_t n = static_cast<size_t>(s.w) * s.h;
        // The radii have a generator of their own, so drawing one takes nothing from the sequence
        // that fills the planes. With 31 shapes, 20 radii, 3 maps and 2 fills, each direction sees
        // 3720 inputs, and each of these runs in 3 modes.
        Rng radiusRng(seed + 7);
        for (int32_t radius : TestRadii(s, radiusRng)) {
            for (MapKind map : maps) {
                for (Fill fill : fills) {
                    ++seed;
                    Rng rng(seed);
                    const std::vector<uint32_t> plane = MakePlane(fill, n, rng);
                    std::vector<uint32_t> before = MakePlane(Fill::kDense, n, rng);
                    const std::vector<int32_t> weights = MakeWeights(map, n, rng);
                    // The three modes share one set of planes and weights, so a failure in just
                    // one of them points at the merge and not at the means.
                    for (int32_t mode : modes) {
                        PassInput in{direction, s.w,    s.h,     radius,
                                     mode,      &plane, &before, map == MapKind::kNone ? nullptr : &weights};
                        const std::string what =
                            Describe(in, seed, fill == Fill::kSparse ? "sparse" : "dense", MapName(map));
                        std::vector<uint32_t> got;
                        ::testing::AssertionResult ran = RunGuarded(in, seed ^ 0xFEED, &got);
                        ::testing::AssertionResult same = ran ? SamePlanes(got, ModelResult(in), s.w, what) : ran;
                        if (!ran || !same) {
                            ADD_FAILURE() << what << ": " << (ran ? same.message() : ran.message());
                            // Five reports are enough to show a pattern; a broken pass would
                            // otherwise print thousands of them.
                            if (++failures >= 5) return;
                        }
                    }
                }
            }
        }
    }
}

// Sums that pass 2^32 wrap: with plane values across the whole unsigned range
// even a window of two cells wraps, and the means are those of the wrapped sums.
TEST_P(ExtendMatchesModel, FullRangeValuesWrapLikeTheModel) {
    const int direction = GetParam();
    int failures = 0;
    uint64_t seed = 50000 + 1000 * static_cast<uint64_t>(direction);
    for (Shape s : TestShapes()) {
        const size_t n = static_cast<size_t>(s.w) * s.h;
        // Radius 0 must hand through values above full scale unchanged, and the last radius makes
        // every window larger than its line. Only maximum merging runs here: the means can exceed
        // 65280, while the screen merge is checked for values up to 65280.
        for (int32_t radius : {0, 1, 2, 3, 6, std::max(s.w, s.h) + 2}) {
            for (MapKind map : {MapKind::kNone, MapKind::kRandom}) {
                ++seed;
                Rng rng(seed);
                const std::vector<uint32_t> plane = MakePlane(Fill::kFullRange, n, rng);
                const std::vector<uint32_t> before = MakePlane(Fill::kDense, n, rng);
                const std::vector<int32_t> weights = MakeWeights(map, n, rng);
                PassInput in{direction, s.w,    s.h,     radius,
                             0,         &plane, &before, map == MapKind::kNone ? nullptr : &weights};
                const std::string what = Describe(in, seed, "full-range", MapName(map));
                std::vector<uint32_t> got;
                ::testing::AssertionResult ran = RunGuarded(in, seed, &got);
                ::testing::AssertionResult same = ran ? SamePlanes(got, ModelResult(in), s.w, what) : ran;
                if (!ran || !same) {
                    ADD_FAILURE() << what << ": " << (ran ? same.message() : ran.message());
                    if (++failures >= 5) return;
                }
            }
        }
    }
}

// A line of full-scale cells longer than 65793 wraps a window's sum with
// ordinary plane values. The image is one long line along the direction; the
// model is evaluated at a sample of pixels, both ends included.
// The diagonals cannot hold such a line in a reasonable image; the full-range
// test above covers their wrapping.
class ExtendLongLine : public ::testing::TestWithParam<int> {};

TEST_P(ExtendLongLine, FullScaleLineWraps) {
    const int direction = GetParam();
    // The sum of 65793 full-scale cells is 4294967040 and still fits in 32 bits; one more cell
    // wraps it. With 70000 cells, a window that covers the whole line wraps for sure.
    const int32_t length = 70000;
    // Directions 0, 5, 6 run down a column; 1, 4, 7 along a row.
    const bool column = direction == 0 || direction == 5 || direction == 6;
    const int32_t w = column ? 1 : length, h = column ? length : 1;
    const std::vector<uint32_t> plane(length, kFull);
    const std::vector<uint32_t> before(length, 0);
    // Along a plain row or column, radius 40000 covers the whole line from the middle, but only
    // 40001 cells from either end, whose sum 2611265280 does not wrap, so both cases occur in one
    // plane. Radius 69999 reaches both ends from every pixel. INT32_MAX gives the divisor 2^32 -
    // 1, the largest that fits in 32 bits.
    for (int32_t radius : {40000, 40001, 69999, INT32_MAX}) {
        PassInput in{direction, w, h, radius, 0, &plane, &before, nullptr};
        std::vector<uint32_t> got;
        // This has to be an ASSERT: after a failed run the vector is still empty, and the sample
        // loop below would index into it.
        ASSERT_TRUE(RunGuarded(in, 99, &got));
        Rng rng(static_cast<uint64_t>(radius) + direction);
        std::vector<int32_t> samples = {0, 1, 2, length / 2, length - 3, length - 2, length - 1};
        for (int i = 0; i < 150; ++i) samples.push_back(static_cast<int32_t>(rng.Below(length)));
        for (int32_t i : samples) {
            const int32_t x = column ? 0 : i, y = column ? i : 0;
            // The stroke plane started at 0 and the merge is the maximum, so the pass's output is
            // the mean itself and can be compared with MeanAt directly.
            const uint32_t want = kv::model::MeanAt(plane.data(), w, h, direction, x, y, radius);
            ASSERT_EQ(got[i], want) << "direction " << direction << ", radius " << radius << ", index " << i;
        }
    }
}

// Range leaves out its upper end, so this makes one instance for each direction from 0 to 7.
INSTANTIATE_TEST_SUITE_P(AllDirections, ExtendMatchesModel, ::testing::Range(0, 8),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Direction" + std::to_string(info.param);
                         });
INSTANTIATE_TEST_SUITE_P(AxisAndSlopeDirections, ExtendLongLine, ::testing::Values(0, 1, 4, 5, 6, 7),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Direction" + std::to_string(info.param);
                         });

// Hand-computed wrap: all 70000 cells of a full-scale column in one window sum
// to 70000 × 65280 = 4569600000, which wraps to 274632704; / 80001 = 3432.
TEST(ExtendWrap, WholeColumnWindowWrapsToTheLow32Bits) {
    const int32_t h = 70000;
    std::vector<uint32_t> plane(h, kFull), scratch(h), stroke(h, 0);
    kv::ExtendVertical(plane.data(), scratch.data(), stroke.data(), 40000, 1, h, nullptr);
    // Cell 35000 with radius 40000 reaches past both ends, so its window holds all 70000 cells,
    // while the divisor stays 2 × 40000 + 1 = 80001. Without the wrap the mean would be 57119, so
    // the two behaviours are easy to tell apart.
    EXPECT_EQ(stroke[35000], 3432u);
    // The stroke must be cleared first: the horizontal pass merges by maximum, and the 3432 left
    // by the vertical pass would satisfy the check even if nothing were written.
    std::fill(stroke.begin(), stroke.end(), 0u);
    kv::ExtendHorizontal(plane.data(), scratch.data(), stroke.data(), 40000, 0, h, 1, nullptr);
    EXPECT_EQ(stroke[35000], 3432u);
}

// ---------------------------------------------------------------------------
// Worked examples: single line pixels in an empty stroke plane, no map,
// maximum merge. Every pixel not listed must stay 0.

struct Px {
    int32_t x, y;
    uint32_t v;
};

// The seeds are the nonzero cells of the input plane and the expected list holds the nonzero cells
// of the result. Both are written by index, so when a pixel is listed twice the later entry wins.
struct Example {
    const char* name;
    int direction;
    int32_t w, h, radius;
    std::vector<Px> seeds;
    std::vector<Px> expected;
};

// Both ends are included: Column(2, 1, 5, v) yields the five pixels that radius 2 reaches around
// row 3.
std::vector<Px> Column(int32_t x, int32_t y0, int32_t y1, uint32_t v) {
    std::vector<Px> out;
    for (int32_t y = y0; y <= y1; ++y) out.push_back({x, y, v});
    return out;
}

TEST(ExtendExamples, SinglePixelStrokes) {
    // These are 21760, 13056 and 10880. The sixth is written as half, then a third, because that
    // is how a slope gets it: a step that falls between two lanes averages their cells, and the
    // sum is then divided by 2r + 1 = 3.
    const uint32_t third = kFull / 3, fifth = kFull / 5, sixth = kFull / 2 / 3;
    // The divisor counts the full window even where it leaves the image: a full column of 3 with
    // radius 2 gives 3 × 65280 / 5 = 39168. Slopes move one lane per two positions. In "slope 4 r1
    // 7x5", pixel (2, 1) looks one step right to a point between rows 1 and 2 and takes half of
    // the seed at (3, 2): 32640 / 3 = 10880.
    const std::vector<Example> examples = {
        {"vertical r2 mid-column", 0, 5, 7, 2, {{2, 3, kFull}}, Column(2, 1, 5, 13056)},
        {"vertical r2 row 0, no wrap to the bottom", 0, 5, 7, 2, {{2, 0, kFull}}, Column(2, 0, 2, 13056)},
        {"vertical full column of 3, r2",
         0,
         2,
         3,
         2,
         {{1, 0, kFull}, {1, 1, kFull}, {1, 2, kFull}},
         Column(1, 0, 2, 39168)},
        {"horizontal r2 at the left edge", 1, 6, 3, 2, {{0, 1, kFull}}, {{0, 1, 13056}, {1, 1, 13056}, {2, 1, 13056}}},
        {"diagonal r1", 2, 6, 5, 1, {{2, 1, kFull}}, {{1, 0, 21760}, {2, 1, 21760}, {3, 2, 21760}}},
        {"anti-diagonal r1", 3, 6, 5, 1, {{2, 1, kFull}}, {{3, 0, 21760}, {2, 1, 21760}, {1, 2, 21760}}},
        {"anti-diagonal r2 top right corner",
         3,
         6,
         4,
         2,
         {{5, 0, kFull}},
         {{5, 0, 13056}, {4, 1, 13056}, {3, 2, 13056}}},
        // 65280 + 13056 over a whole diagonal, radius 10: 78336 / 21 = 3730.
        {"diagonal radius beyond the image",
         2,
         4,
         3,
         10,
         {{0, 0, kFull}, {2, 2, 13056}},
         {{0, 0, 3730}, {1, 1, 3730}, {2, 2, 3730}}},
        {"slope 4 r1 7x5",
         4,
         7,
         5,
         1,
         {{3, 2, kFull}},
         {{3, 2, third}, {2, 1, sixth}, {2, 2, sixth}, {4, 2, sixth}, {4, 3, sixth}}},
        {"slope 5 r1 7x5",
         5,
         7,
         5,
         1,
         {{3, 2, kFull}},
         {{3, 2, third}, {2, 1, sixth}, {3, 1, sixth}, {3, 3, sixth}, {4, 3, sixth}}},
        {"slope 6 r1 7x5",
         6,
         7,
         5,
         1,
         {{3, 2, kFull}},
         {{3, 2, third}, {3, 1, sixth}, {4, 1, sixth}, {2, 3, sixth}, {3, 3, sixth}}},
        {"slope 7 r1 7x5",
         7,
         7,
         5,
         1,
         {{3, 2, kFull}},
         {{3, 2, third}, {4, 1, sixth}, {2, 2, sixth}, {4, 2, sixth}, {2, 3, sixth}}},
        {"slope 4 r2 9x5",
         4,
         9,
         5,
         2,
         {{4, 2, kFull}},
         {{2, 1, fifth}, {4, 2, fifth}, {6, 3, fifth}, {3, 1, 6528}, {3, 2, 6528}, {5, 2, 6528}, {5, 3, 6528}}},
        {"slope 4 far edge: half lane below the last row counts double",
         4,
         7,
         2,
         1,
         {{3, 1, kFull}},
         {{2, 1, 21760}, {3, 1, 21760}, {2, 0, 10880}, {4, 1, 10880}}},
        {"slope 4 near edge: half lane above row 0 counts 0",
         4,
         7,
         2,
         1,
         {{3, 0, kFull}},
         {{3, 0, 21760}, {2, 0, 10880}, {4, 1, 10880}}},
        {"slope 4 one row r1", 4, 5, 1, 1, {{2, 0, kFull}}, {{1, 0, 21760}, {2, 0, 21760}}},
        {"slope 4 one row r2", 4, 5, 1, 2, {{2, 0, kFull}}, {{2, 0, 13056}}},
        {"slope 4 one row r3", 4, 5, 1, 3, {{2, 0, kFull}}, {{2, 0, 9325}}},
    };
    for (const Example& ex : examples) {
        const size_t n = static_cast<size_t>(ex.w) * ex.h;
        std::vector<uint32_t> plane(n, 0), scratch(n, 0), stroke(n, 0), want(n, 0);
        for (const Px& s : ex.seeds) plane[s.y * ex.w + s.x] = s.v;
        for (const Px& e : ex.expected) want[e.y * ex.w + e.x] = e.v;
        RunPass(ex.direction, plane.data(), scratch.data(), stroke.data(), ex.w, ex.h, ex.radius, 0, nullptr);
        // The whole plane is compared, so a stroke that spills into an unlisted pixel fails as
        // surely as a wrong value.
        EXPECT_TRUE(SamePlanes(stroke, want, ex.w, ex.name));
    }
}

// With one position per lane (one pixel wide for directions 4 and 7, one high for 5 and 6)
// every pixel receives its own value divided by 2r + 1.
TEST(ExtendExamples, SingleCellLanesDivideOwnValue) {
    for (int direction : {4, 5, 6, 7}) {
        const bool wide = direction == 5 || direction == 6;
        const int32_t w = wide ? 9 : 1, h = wide ? 1 : 9;
        Rng rng(direction);
        const std::vector<uint32_t> plane = MakePlane(Fill::kDense, 9, rng);
        for (int32_t r : {1, 2, 3, 4, 7, 100}) {
            std::vector<uint32_t> scratch(9), stroke(9, 0), want(9);
            // The divisor follows the radius although a lane has only one cell: for a value of
            // 65280 and radius 100 the result is 65280 / 201 = 324.
            for (int i = 0; i < 9; ++i) want[i] = plane[i] / (2u * r + 1u);
            RunPass(direction, plane.data(), scratch.data(), stroke.data(), w, h, r, 0, nullptr);
            EXPECT_TRUE(
                SamePlanes(stroke, want, w, "direction " + std::to_string(direction) + " radius " + std::to_string(r)));
        }
    }
}

// Radius 0, a negative radius, or a map of zero weights: each pixel gets its
// own plane value, stored by the vertical pass and merged by the others.
TEST(ExtendExamples, ZeroRadiusKeepsEachPixelsOwnValue) {
    const int32_t w = 11, h = 6;
    const size_t n = static_cast<size_t>(w) * h;
    Rng rng(77);
    const std::vector<uint32_t> plane = MakePlane(Fill::kDense, n, rng);
    const std::vector<uint32_t> before = MakePlane(Fill::kDense, n, rng);
    const std::vector<int32_t> zeroMap(n, 0), fullMap(n, 765), fourMap(n, 4);
    struct Case {
        const char* name;
        int32_t radius;
        const std::vector<int32_t>* map;
    };
    // The negative radii with a full map require clamping to 0 before the multiplication.
    // Unclamped, -2147483647 × 765 would leave 2147484413 in its low 32 bits, and dividing by 765
    // would give radius 2807169 instead of 0.
    const Case cases[] = {{"radius 0", 0, nullptr},
                          {"radius -1", -1, nullptr},
                          {"radius INT32_MIN", INT32_MIN, nullptr},
                          {"radius 10, all weights 0", 10, &zeroMap},
                          {"radius -5, all weights 765", -5, &fullMap},
                          {"radius -2147483647, all weights 765", -2147483647, &fullMap},
                          {"radius 2^30, all weights 4: the product wraps to 0", 1 << 30, &fourMap}};
    for (int direction = 0; direction < 8; ++direction) {
        for (const Case& c : cases) {
            std::vector<uint32_t> scratch(n), stroke = before, want(n);
            // The random earlier stroke tells the two rules apart: where it is larger than the
            // plane value, direction 0 must still replace it and the other directions must keep
            // it.
            for (size_t i = 0; i < n; ++i) want[i] = direction == 0 ? plane[i] : std::max(before[i], plane[i]);
            RunPass(direction, plane.data(), scratch.data(), stroke.data(), w, h, c.radius, 0,
                    c.map ? c.map->data() : nullptr);
            EXPECT_TRUE(SamePlanes(stroke, want, w, "direction " + std::to_string(direction) + ", " + c.name));
        }
    }
}

// A pass over an empty or negative size touches nothing.
TEST(ExtendExamples, EmptyImagesWriteNothing) {
    // {-3, -2} is the telling shape: its product is +6, so a check of the cell count alone would
    // let it through. Each side has to be tested on its own.
    const Shape shapes[] = {{0, 0}, {0, 5}, {5, 0}, {-3, 4}, {4, -3}, {-3, -2}};
    for (int direction = 0; direction < 8; ++direction) {
        for (Shape s : shapes) {
            Guarded plane(8), scratch(8), stroke(8);
            for (size_t i = 0; i < 8; ++i) {
                plane[i] = kFull;
                scratch[i] = 1;
                stroke[i] = 2;
            }
            // Screen merging makes even a merge with 0 visible, since it rounds the old value up:
            // a 2 in the stroke plane would become 256. The plane is full scale, so a real stroke
            // would show as well.
            RunPass(direction, plane.data(), scratch.data(), stroke.data(), s.w, s.h, 3, 1, nullptr);
            EXPECT_TRUE(stroke.GuardsIntact() && scratch.GuardsIntact());
            EXPECT_EQ(stroke.Inner(), std::vector<uint32_t>(8, 2))
                << "direction " << direction << ", shape " << s.w << "x" << s.h;
        }
    }
}

// ---------------------------------------------------------------------------
// Merge rule and per-pixel radius.

TEST(MergeStroke, Examples) {
    struct Case {
        uint32_t old, fresh;
        int32_t mode;
        uint32_t want;
    };
    // The screen rows follow 65280 - ((65280 - old) >> 8) × (65280 - new) / 255. For 13056 and
    // 21760 that is 204 × 43520 / 255 = 34816, and 65280 - 34816 = 30464. The shift drops the low
    // byte of the inverted old value, so 1000 merged with 0 gives 65280 - 251 × 256 = 1024. Modes
    // other than 1 take the maximum.
    const Case cases[] = {
        {13056, 21760, 1, 30464},
        {21760, 13056, 1, 30464},
        {32640, 32640, 1, 49024},
        {13056, 21760, 0, 21760},
        {32640, 32640, 0, 32640},
        {13056, 21760, 2, 21760},
        {13056, 21760, -1, 21760},
        {21760, 13056, 7, 21760},
        {1000, 0, 1, 1024},
        {1000, 0, 0, 1000},
        {257, 0, 1, 512},
        {0, 0, 1, 0},
        {0, 12345, 1, 12345},
        {kFull, 0, 1, kFull},
        {0, kFull, 1, kFull},
        {40000, 70000, 0, 70000},
        {0xFFFFFFFFu, 5, 0, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kv::MergeStroke(c.old, c.fresh, c.mode), c.want)
            << "old " << c.old << ", new " << c.fresh << ", mode " << c.mode;
    }
    // Screen merging does not commute over a sequence.
    EXPECT_EQ(kv::MergeStroke(kv::MergeStroke(0, 1000, 1), 300, 1), 1320u);
    // The other order gives 1320 because the shift rounds only the old value. Here old is 300: 253
    // × 64280 / 255 = 63775, and 65280 - 63775 = 1505. Passes must therefore merge in a fixed
    // order to give repeatable results.
    EXPECT_EQ(kv::MergeStroke(kv::MergeStroke(0, 300, 1), 1000, 1), 1505u);
}

TEST(MergeStroke, ScreenStaysInRangeAndRoundsOldUpToA256Step) {
    Rng rng(5);
    // Every old value in range is tried, each with one random new value. The merge may never
    // exceed full scale, which would break the range the next merge relies on, nor fall below the
    // new value.
    for (uint32_t old = 0; old <= kFull; ++old) {
        const uint32_t fresh = rng.Below(kFull + 1);
        const uint32_t merged = kv::MergeStroke(old, fresh, 1);
        ASSERT_LE(merged, kFull) << old << " " << fresh;
        ASSERT_GE(merged, fresh) << old << " " << fresh;
        // This states the rounding exactly: old 257 leaves 65023, whose high byte is 253, so the
        // result is 65280 - 64768 = 512. Multiples of 256 are left unchanged.
        ASSERT_EQ(kv::MergeStroke(old, 0, 1), kFull - 256 * ((kFull - old) >> 8)) << old;
        ASSERT_EQ(kv::MergeStroke(old, kFull, 1), kFull) << old;
        ASSERT_EQ(kv::MergeStroke(0, old, 1), old) << old;
        ASSERT_EQ(kv::MergeStroke(old, fresh, 0), std::max(old, fresh)) << old;
    }
}

TEST(EffectiveRadius, Examples) {
    struct Case {
        int32_t radius, weight;  // weight -1: no map
        int32_t want;
    };
    // The radius is radius × weight / 765, truncated, with the product kept to 32 unsigned bits.
    // So 10 × 382 = 3820 gives 4, and radius 1 survives only at full weight, because 764 / 765 is
    // 0.
    const Case cases[] = {
        {10, -1, 10},
        {10, 765, 10},
        {10, 764, 9},
        {10, 382, 4},
        {7, 382, 3},
        {10, 0, 0},
        {0, 765, 0},
        {1, 764, 0},
        {1, 765, 1},
        {1000, 1, 1},
        {INT32_MAX, -1, INT32_MAX},
        // 765 × (2^31 − 1) keeps only its low 32 bits: 2147482883 / 765.
        {INT32_MAX, 765, 2807167},
        // 2 × (2^31 − 1) = 2^32 − 2 still fits: (2^32 − 2) / 765.
        {INT32_MAX, 2, 5614336},
    };
    for (const Case& c : cases) {
        const int32_t weight = c.weight;
        // A one-cell map is enough because the pixel index passed below is 0; the local weight
        // stays alive for the call.
        const int32_t* map = c.weight < 0 ? nullptr : &weight;
        EXPECT_EQ(kv::EffectiveRadius(c.radius, map, 0), c.want) << "radius " << c.radius << ", weight " << c.weight;
    }
    EXPECT_EQ(kv::ClampRadius(-5), 0);
    EXPECT_EQ(kv::ClampRadius(INT32_MIN), 0);
    EXPECT_EQ(kv::ClampRadius(7), 7);
}

// The per-weight radius and divisor tables agree with the radius rule and
// divide exactly by 2r + 1.
TEST(EffectiveRadius, PassRadiiTables) {
    std::vector<int32_t> weights(766);
    // Running the weights downwards keeps weight and pixel index apart: 765 - i never equals i for
    // a whole i, so a table looked up by pixel instead of by weight is exposed.
    for (int32_t i = 0; i <= 765; ++i) weights[i] = 765 - i;  // pixel i has weight 765 - i
    Rng rng(11);
    for (int32_t radius : {-7, 0, 1, 2, 10, 999, 65536, INT32_MAX - 1, INT32_MAX}) {
        for (bool withMap : {false, true}) {
            kv::PassRadii radii;
            kv::PreparePassRadii(&radii, radius, withMap ? weights.data() : nullptr);
            for (int64_t p = 0; p <= 765; ++p) {
                const int32_t r = kv::RadiusAt(radii, p);
                ASSERT_EQ(r, kv::model::Radius(radius, withMap ? weights.data() : nullptr, p))
                    << "radius " << radius << ", pixel " << p << ", map " << withMap;
                // The divisor is formed in unsigned arithmetic because the largest radius gives 2
                // × 2147483647 + 1 = 4294967295, which would overflow a signed 32-bit integer.
                const uint32_t d = 2u * static_cast<uint32_t>(r) + 1u;
                // d - 1, d and d + 1 sit on either side of the first step of the quotient, where
                // an inexact reciprocal would fail first. For the largest divisor d + 1 wraps to
                // 0, which is still a valid numerator.
                for (uint32_t n : {0u, 1u, d - 1, d, d + 1, 0xFFFFFFFFu, rng.U32()}) {
                    ASSERT_EQ(kv::Divide(n, kv::DivisorAt(radii, p)), n / d) << "n " << n << ", d " << d;
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Slope orientations.

TEST(SlopeOrientation, TableAndLaneLayout) {
    for (Shape s : {Shape{7, 5}, Shape{1, 4}, Shape{4, 1}, Shape{13, 29}}) {
        const int32_t w = s.w, h = s.h;
        struct Want {
            int direction;
            int32_t start, laneStep, step, lanes, positions;
        };
        // A cell's index is start + lane × laneStep + position × step. On 7 × 5, direction 6
        // starts at the right end of row 0 and runs down columns: lane 2, position 3 is 6 - 2 + 21
        // = 25, or x 4, y 3. Direction 7 runs leftwards along rows: the same lane and position
        // give 6 + 14 - 3 = 17, or x 3, y 2.
        const Want table[] = {{4, 0, w, 1, h, w}, {5, 0, 1, w, w, h}, {6, w - 1, -1, w, w, h}, {7, w - 1, w, -1, h, w}};
        for (const Want& t : table) {
            const kv::Orientation o = kv::SlopeOrientation(t.direction, w, h);
            EXPECT_EQ(o.start, t.start) << t.direction;
            EXPECT_EQ(o.laneStep, t.laneStep) << t.direction;
            EXPECT_EQ(o.step, t.step) << t.direction;
            EXPECT_EQ(o.lanes, t.lanes) << t.direction;
            EXPECT_EQ(o.positions, t.positions) << t.direction;
            // The orientation lays its cells where the lane/position table puts them.
            const kv::model::Lanes lanes{t.direction, w, h};
            for (int64_t a = 0; a < o.lanes; ++a) {
                for (int64_t b = 0; b < o.positions; ++b) {
                    ASSERT_EQ(o.start + a * o.laneStep + b * o.step, lanes.Pixel(a, b))
                        << "direction " << t.direction << ", lane " << a << ", position " << b;
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Thread counts: shapes that do not divide evenly, wider and taller than the
// 64-column bands, so bands of columns, diagonals and chains land on
// different threads.

class ExtendThreads : public ::testing::TestWithParam<int> {};

TEST_P(ExtendThreads, SameResultWithOneTwoThreeAndEightThreads) {
    const int direction = GetParam();
    // The loop below changes the OpenMP thread count, which outlasts the test, so the value in
    // force is kept to be put back at the end.
    const int saved = omp_get_max_threads();
    const Shape shapes[] = {{200, 131}, {131, 200}, {300, 1}, {1, 300}, {129, 67}, {67, 129}, {193, 65}};
    uint64_t seed = 900 + 100 * static_cast<uint64_t>(direction);
    for (Shape s : shapes) {
        const size_t n = static_cast<size_t>(s.w) * s.h;
        for (int32_t radius : {3, 17, 150}) {
            for (bool withMap : {false, true}) {
                ++seed;
                Rng rng(seed);
                const std::vector<uint32_t> plane = MakePlane(withMap ? Fill::kDense : Fill::kSparse, n, rng);
                const std::vector<uint32_t> before = MakePlane(Fill::kDense, n, rng);
                const std::vector<int32_t> weights = MakeWeights(MapKind::kRandom, n, rng);
                // Screen merging depends on the order of merges, so running it at radii 3 and 150
                // can also reveal a pass that merges a pixel more than once. Radius 17 covers the
                // maximum.
                const int32_t mode = radius == 17 ? 0 : 1;
                PassInput in{direction, s.w, s.h, radius, mode, &plane, &before, withMap ? &weights : nullptr};
                const std::string what = Describe(in, seed, withMap ? "dense" : "sparse", withMap ? "random" : "none");
                std::vector<uint32_t> reference;
                // One thread must come first: its result is checked against the model and then
                // serves as the reference for the others. A failure at a higher count then means a
                // dependence on threads, not a wrong formula.
                for (int threads : {1, 2, 3, 8}) {
                    omp_set_num_threads(threads);
                    std::vector<uint32_t> got;
                    // The seed of the scratch garbage changes with the thread count, so a result
                    // that leans on leftover scratch values also shows up as a difference between
                    // counts.
                    ASSERT_TRUE(RunGuarded(in, seed + threads, &got)) << what;
                    if (threads == 1) {
                        reference = got;
                        ASSERT_TRUE(SamePlanes(got, ModelResult(in), s.w, what + ", model"));
                    } else {
                        ASSERT_TRUE(
                            SamePlanes(got, reference, s.w, what + ", " + std::to_string(threads) + " threads vs 1"));
                    }
                }
            }
        }
    }
    omp_set_num_threads(saved);
}

INSTANTIATE_TEST_SUITE_P(AllDirections, ExtendThreads, ::testing::Range(0, 8),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Direction" + std::to_string(info.param);
                         });

// ---------------------------------------------------------------------------
// Exact division by a precomputed divisor.

// Both forms: the 64-bit one of the passes and the 32-bit one of vectorised loops.
TEST(Divide, MatchesHardwareDivision) {
    std::vector<uint32_t> divisors = {1u,          2u,          3u,          4u,          5u,         7u,
                                      255u,        256u,        765u,        1531u,       65281u,     65537u,
                                      0x7FFFFFFFu, 0x80000000u, 0x80000001u, 0xFFFFFFFEu, 0xFFFFFFFFu};
    for (uint32_t d = 1; d <= 3000; ++d) divisors.push_back(d);
    for (int bit = 2; bit < 32; ++bit) {
        const uint32_t pow = 1u << bit;
        // Divisors next to a power of two are where a reciprocal's shift and rounding change. The
        // third value lies near two thirds of the power, away from both ends; for 2^8 it is 85 × 2
        // + 1 = 171.
        divisors.insert(divisors.end(), {pow - 1, pow + 1, pow / 3 * 2 + 1});
    }
    Rng rng(31337);
    for (int i = 0; i < 2000; ++i) {
        // Choosing the bit length first gives small and large divisors an equal chance, where
        // plain 32-bit draws would nearly all be huge. At least one bit is kept, so the shift
        // stays below 64, and a drawn 0 is replaced by 1 because it cannot divide.
        const int bits = 1 + static_cast<int>(rng.Below(32));
        const uint32_t d = static_cast<uint32_t>(rng.Next() >> (64 - bits));
        divisors.push_back(d == 0 ? 1 : d);
    }
    for (uint32_t d : divisors) {
        const kv::Divisor div = kv::MakeDivisor(d);
        const kv::Divisor32 div32 = kv::MakeDivisor32(d);
        // Some of these wrap for large divisors, such as 2 × d = 0 for d = 2^31. That does no
        // harm, because the expected value is computed from the same wrapped numerator.
        std::vector<uint32_t> numerators = {0u,        1u,    d - 1,       d,           d + 1,
                                            2 * d - 1, 2 * d, 0xFFFFFFFFu, 0xFFFFFFFEu, 0x80000000u};
        // A multiple of d and the number just below it have different quotients, so an error of
        // one unit shows. The product is formed in 64 bits and used only if it fits: 65280 × 65281
        // = 4261543680 does, while 65280 × 65537 does not.
        for (uint64_t q : {3ull, 7ull, 65280ull}) {
            const uint64_t k = q * d;
            if (k <= 0xFFFFFFFFull) numerators.insert(numerators.end(), {uint32_t(k - 1), uint32_t(k)});
        }
        for (int i = 0; i < 8; ++i) numerators.push_back(rng.U32());
        for (uint32_t n : numerators) {
            ASSERT_EQ(kv::Divide(n, div), n / d) << "n " << n << ", d " << d;
            // The form used where there is no 128-bit type, checked here too.
            ASSERT_EQ(kv::DivideInHalves(n, div), n / d) << "n " << n << ", d " << d;
            // The 32-bit form has a divisor type of its own, so div32 has to be made from the same
            // d and cannot be replaced by div.
            ASSERT_EQ(kv::Divide32(n, div32), n / d) << "n " << n << ", d " << d;
        }
    }
}

// The screen merge's division by 255 with shifts alone, over every product
// two values within 0..kFullScale can form, and just past that range, where
// it is first wrong (so that the range it is used on is the one checked).
TEST(Divide, SmallProductsBy255WithShiftsAlone) {
    for (uint32_t x = 0; x <= kv::kMostScreenProduct; ++x) ASSERT_EQ(kv::DivideSmallBy255(x), x / 255u) << "x " << x;
    bool wrongBeyond = false;
    // The search stops at the first wrong quotient. If none turns up below 2^24 the test fails,
    // which guards the limit itself: raising kMostScreenProduct beyond the exact range breaks the
    // loop above, and a needlessly low limit fails here only if everything up to 2^24 is right.
    for (uint32_t x = kv::kMostScreenProduct + 1; x < 0x01000000u && !wrongBeyond; ++x)
        wrongBeyond = kv::DivideSmallBy255(x) != x / 255u;
    EXPECT_TRUE(wrongBeyond);
}

#if KV_X86
// The target attribute lets this one function use AVX2 while the rest of the file is built for the
// baseline, so it may be called only after UseWideVectors has said yes. The aligned loads and the
// store need all three pointers on 32-byte boundaries.
__attribute__((target("avx2"))) void ScreenEightOf(const uint32_t* old, const uint32_t* fresh, uint32_t* out) {
    const __m256i merged = kv::ScreenEight(_mm256_load_si256(reinterpret_cast<const __m256i*>(old)),
                                           _mm256_load_si256(reinterpret_cast<const __m256i*>(fresh)));
    _mm256_store_si256(reinterpret_cast<__m256i*>(out), merged);
}

// The vector screen merge against the definition, lane by lane, on the
// values at the ends of the range and on random ones.
TEST(Divide, ScreenOfEightLanesMatchesTheMerge) {
    // Without this test the AVX2 instructions would stop the program on a processor that lacks
    // them; skipping reports the reason instead.
    if (!kv::UseWideVectors()) GTEST_SKIP() << "no AVX2 here";
    const uint32_t ends[] = {0u, 1u, 255u, 256u, 257u, 32768u, 65279u, 65280u};
    std::vector<uint32_t> values(std::begin(ends), std::end(ends));
    Rng rng(255);
    while (values.size() < 4096) values.push_back(rng.Below(65281));
    for (size_t i = 0; i + 8 <= values.size(); i += 8) {
        // The stride of 37 samples the partners instead of trying them all: 512 groups of old
        // values meet 111 starting points each. The first group is made of the eight end values,
        // one per lane.
        for (size_t j = 0; j < values.size(); j += 37) {
            alignas(32) uint32_t old[8], fresh[8], got[8];
            for (int k = 0; k < 8; ++k) {
                old[k] = values[i + k];
                // Steps of 5 give the lanes of one vector different partners, so a result landing
                // in the wrong lane shows. The remainder wraps the index, which can reach 35 past
                // j, back to the start of the list.
                fresh[k] = values[(j + 5 * k) % values.size()];
            }
            ScreenEightOf(old, fresh, got);
            for (int k = 0; k < 8; ++k)
                ASSERT_EQ(got[k], kv::MergeStroke(old[k], fresh[k], 1)) << "old " << old[k] << ", fresh " << fresh[k];
        }
    }
}
#endif

}  // namespace
