// Whole LineExt calls on shapes that straddle the bands, chunks and per-thread
// row ranges the passes split an image into, each drawn with 1, 2, 3 and 8
// threads: every run must give the model's pixels bit for bit. Long lines
// reach past the image; the naive model costs pixels × radius, so the largest
// images get shorter lines.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <ios>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/cpu.h"
#include "draw/derive.h"
#include "extend/extend.h"
#include "module/records.h"
#include "models/whole_call_model.h"

namespace {

using namespace whole_call;

struct Shape {
    int w, h;
    int32_t longest;  // the longest lineLength drawn on it
};

const Shape kShapes[] = {
    // Strips one or two pixels across: every window is cut off at once
    // across, while the long side crosses several 64-wide bands.
    {1, 1, 300},
    {1, 2, 300},
    {2, 1, 300},
    {2, 2, 300},
    {1, 64, 300},
    {65, 1, 300},
    {1, 257, 300},
    {256, 1, 300},
    {1, 700, 300},
    {700, 1, 300},
    {2, 129, 300},
    {128, 2, 300},
    {2, 700, 300},
    {700, 2, 300},
    // Strips a few pixels across, either side of where the narrow drawing
    // and the column-by-column extraction stop.
    {3, 150, 150},
    {7, 110, 150},
    {8, 100, 150},
    {15, 90, 150},
    {16, 80, 150},
    {23, 70, 150},
    {24, 60, 150},
    // Widths either side of one and two 256-pixel chunks.
    {250, 5, 300},
    {255, 4, 300},
    {256, 3, 300},
    {257, 6, 300},
    {263, 9, 300},
    {270, 7, 300},
    {510, 3, 300},
    {511, 2, 300},
    {512, 4, 300},
    {513, 3, 300},
    {517, 5, 300},
    {520, 2, 300},
    // Diagonal counts (w + h - 1) and slope chain counts (w + 2h - 2,
    // h + 2w - 2) at and just past a band of 64.
    {33, 32, 300},
    {34, 32, 300},
    {30, 18, 300},
    {31, 18, 300},
    {18, 30, 300},
    {64, 64, 300},
    {65, 65, 300},
    // Tall and wide.
    {129, 67, 120},
    {67, 129, 120},
    {193, 65, 100},
    {37, 300, 150},
    {300, 37, 150},
    {260, 130, 60},
    {130, 260, 60},
    {300, 200, 45},
    {200, 300, 45},
};

const int kThreadCounts[] = {1, 2, 3, 8};

// Puts the choice of vector forms back however a test ends.
struct WideVectorsGuard {
    explicit WideVectorsGuard(bool allow) { kv::AllowWideVectors(allow); }
    ~WideVectorsGuard() { kv::AllowWideVectors(true); }
};

// Puts back the thread count the test found, however the test ends.
class ThreadCountGuard {
  public:
    ~ThreadCountGuard() { omp_set_num_threads(saved_); }

  private:
    const int saved_ = omp_get_max_threads();
};

enum class Length { kTiny, kMedium, kLong };

// Random parameters as in the whole-call test, with the radius from `length`
// and, two times in three, a narrow level band at the bottom, where one unit
// of a running sum moves the output: a long window dilutes a line's mean to a
// level or two, which the wider bands would round away.
Call RandomCall(std::mt19937& rng, Length length, int32_t longest, bool screen, bool solid) {
    Call c;
    switch (length) {
        case Length::kTiny:
            c.lineLength = Pick(rng, {-3, 0, 1, 2});
            break;
        case Length::kMedium:
            c.lineLength = 3 + static_cast<int32_t>(rng() % 43);
            break;
        case Length::kLong:
            c.lineLength = longest - static_cast<int32_t>(rng() % (longest / 2 + 1));
            break;
    }
    if (rng() % 3 != 0) {
        c.levelLow = Pick(rng, {0, 0, 1, 3});
        c.levelHigh = c.levelLow + Pick(rng, {1, 2, 8, 40});
        if (rng() % 3 == 0) std::swap(c.levelLow, c.levelHigh);
    } else {
        c.levelHigh = static_cast<int32_t>(rng() % 300) - 20;
        c.levelLow = rng() % 6 == 0 ? c.levelHigh : static_cast<int32_t>(rng() % 256);
    }
    c.directionThreshold = Pick(rng, {-2, -1, 0, 1, 2, 4});
    c.strengthGamma = rng() % 20 == 0 ? 0.0 : Pick(rng, {100.0, 50.0, 200.0, 150.0, 37.5});
    c.lineCut = rng() % 10 == 0 ? Pick(rng, {255, 300}) : Pick(rng, {0, 40, 128, 200});
    c.solidColor = solid;
    c.imageColorMix = Pick(rng, {-20.0, 0.0, 37.0, 100.0, 150.0});
    c.backgroundTransparency = Pick(rng, {-10.0, 0.0, 25.0, 100.0, 120.0});
    c.lineColor = Pick<int64_t>(rng, {0x000000, 0x203040, 0xFF112233, -1, 0x12345678});
    c.backgroundColor = Pick<int64_t>(rng, {0xFFFFFF, 0xF0E0D0, 0x7F000000, 0});
    c.mergeMode = screen ? 1 : Pick(rng, {0, 2, -1});
    c.outputGamma = Pick(rng, {100.0, 100.0, 200.0, 50.0, 1.0, 0.0, 150.0});
    c.directionMask = Pick(rng, {255.0, 255.0, 1.0, 2.0, 4.0, 8.0, 16.0, 32.0, 64.0, 128.0, -1.0, 255.9,
                                 static_cast<double>(rng() % 256)});
    return c;
}

// Scattered dark reference pixels the given image does not share. Along a
// strip the blur barely differs from the reference, so without these a strip
// would hold almost no strength for its passes to carry.
void Speckle(std::mt19937& rng, std::vector<uint32_t>* ref) {
    for (uint32_t& p : *ref) {
        if (rng() % 40 != 0) continue;
        const uint32_t g = rng() % 60;
        p = (p & 0xFF000000u) | (g << 16) | (g << 8) | g;
    }
}

std::string Describe(const Call& c, MapKind map) {
    std::ostringstream s;
    s << "map "
      << (map == MapKind::kNone     ? "none"
          : map == MapKind::kRandom ? "random"
                                    : "flat")
      << ", lineLength " << c.lineLength << ", levels " << c.levelHigh << "/" << c.levelLow << ", threshold "
      << c.directionThreshold << ", strengthGamma " << c.strengthGamma << ", lineCut " << c.lineCut << ", solid "
      << c.solidColor << ", mix " << c.imageColorMix << ", transparency " << c.backgroundTransparency << ", lineColor "
      << c.lineColor << ", background " << c.backgroundColor << ", merge " << c.mergeMode << ", outputGamma "
      << c.outputGamma << ", mask " << c.directionMask;
    return s.str();
}

// One LineExt call with `threads` threads, the records set just before it,
// since a drawing releases them.
void Draw(Lua& lua, int threads, std::vector<uint32_t>& ref, const std::vector<uint32_t>& given,
          std::vector<uint32_t>& map, bool withMap, int w, int h, const Call& c, std::vector<uint32_t>* pixels) {
    omp_set_num_threads(threads);
    *pixels = given;
    ASSERT_EQ(lua.Invoke("SetPublicImage", static_cast<void*>(ref.data()), double(w), double(h)), 1);
    if (withMap) {
        ASSERT_EQ(lua.Invoke("SetMapImage", static_cast<void*>(map.data()), double(w), double(h)), 1);
    }
    ASSERT_EQ(
        lua.Invoke("LineExt", static_cast<void*>(pixels->data()), double(w), double(h), double(c.lineLength),
                   double(c.levelHigh), double(c.levelLow), double(c.directionThreshold), c.strengthGamma,
                   double(c.lineCut), c.solidColor, c.imageColorMix, c.backgroundTransparency, double(c.lineColor),
                   double(c.backgroundColor), double(c.mergeMode), c.outputGamma, c.directionMask),
        1);
    ASSERT_EQ(kv::PublicImage.storage, nullptr);
    ASSERT_EQ(kv::MapImage.storage, nullptr);
}

// Where `got` first differs from the model, and whether it agrees with the
// one-thread run there (a thread-count fault rather than a shared one).
::testing::AssertionResult SamePixels(const std::vector<uint32_t>& got, const std::vector<uint32_t>& want,
                                      const std::vector<uint32_t>& oneThread, int w) {
    size_t first = got.size(), count = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i] == want[i]) continue;
        if (count++ == 0) first = i;
    }
    if (count == 0) return ::testing::AssertionSuccess();
    std::ostringstream s;
    s << count << " of " << got.size() << " pixels differ from the model; first at pixel " << first << " (x "
      << first % w << ", y " << first / w << "): got 0x" << std::hex << got[first] << ", model 0x" << want[first]
      << ", one thread 0x" << oneThread[first] << std::dec;
    return ::testing::AssertionFailure() << s.str();
}

// True when the coverage is not flat: only then can a wrong drawing show.
bool HasLines(const std::vector<uint32_t>& coverage) {
    for (uint32_t v : coverage)
        if (v != coverage[0]) return true;
    return false;
}

// Every thread count, with the widest vectors this processor has and with
// the baseline ones, must draw the model's pixels.
void DrawsTheModelEverywhere(Lua& lua, std::vector<uint32_t>& ref, const std::vector<uint32_t>& given,
                             std::vector<uint32_t>& map, bool withMap, int w, int h, const Call& c,
                             const std::vector<uint32_t>& expected, int round, MapKind mapKind) {
    std::vector<uint32_t> oneThread;
    for (bool wide : {true, false}) {
        const WideVectorsGuard vectors(wide);
        for (int threads : kThreadCounts) {
            std::vector<uint32_t> pixels;
            ASSERT_NO_FATAL_FAILURE(Draw(lua, threads, ref, given, map, withMap, w, h, c, &pixels))
                << "round " << round << ", " << w << "x" << h << ", " << threads << " threads";
            if (threads == 1 && wide) oneThread = pixels;
            ASSERT_TRUE(SamePixels(pixels, expected, oneThread, w))
                << "round " << round << ", " << w << "x" << h << ", " << threads << " threads, "
                << (wide && kv::UseWideVectors() ? "wide" : "baseline") << " vectors, " << Describe(c, mapKind);
        }
    }
}

TEST(WholeCallShapes, EveryThreadCountDrawsTheModelOnBandAndChunkEdges) {
    ThreadCountGuard restore;
    std::mt19937 rng(20270114);
    Lua lua;
    int round = 0;
    int rounds[3] = {0, 0, 0}, drawn[3] = {0, 0, 0};  // per Length
    for (const Shape& shape : kShapes) {
        const int w = shape.w, h = shape.h;
        for (Length length : {Length::kTiny, Length::kMedium, Length::kLong}) {
            for (bool screen : {false, true}) {
                for (bool solid : {false, true}) {
                    ++round;
                    ++rounds[static_cast<int>(length)];
                    std::vector<uint32_t> ref, given, map;
                    std::vector<int32_t> weights;
                    MakeImages(rng, w, h, &ref, &given);
                    Speckle(rng, &ref);
                    const MapKind mapKind = Pick(rng, {MapKind::kNone, MapKind::kRandom, MapKind::kFlat});
                    MakeMap(rng, ref.size(), mapKind, &map, &weights);
                    const bool withMap = mapKind != MapKind::kNone;
                    const Call c = RandomCall(rng, length, shape.longest, screen, solid);

                    std::vector<uint32_t> coverage;
                    const std::vector<uint32_t> expected =
                        ModelDrawing(ref, given, withMap ? &weights : nullptr, w, h, c, &coverage);
                    if (HasLines(coverage)) ++drawn[static_cast<int>(length)];
                    ASSERT_NO_FATAL_FAILURE(
                        DrawsTheModelEverywhere(lua, ref, given, map, withMap, w, h, c, expected, round, mapKind));
                }
            }
        }
    }
    // Where the coverage is flat the output would match however the passes
    // went wrong, so every kind of radius must show lines in a fair share of
    // its rounds (a strip's long window rightly dilutes to nothing at times).
    for (int k = 0; k < 3; ++k) {
        EXPECT_GE(3 * drawn[k], rounds[k])
            << "length kind " << k << ": lines in " << drawn[k] << " of " << rounds[k] << " rounds";
    }
}

// Images with a map large enough for the map's tables to fit a block, which
// the driver draws tile by tile: every thread count and both vector forms
// must give the model's pixels. The tiles' layout depends on the thread count,
// so each count cuts the image differently.
TEST(WholeCallShapes, MapDrawingsDrawnByTilesMatchTheModel) {
    ThreadCountGuard restore;
    std::mt19937 rng(20271225);
    Lua lua;
    const Shape shapes[] = {{330, 310, 30}, {420, 250, 24}, {251, 420, 24}};
    int round = 0, drawn = 0;
    for (const Shape& shape : shapes) {
        const int w = shape.w, h = shape.h;
        for (Length length : {Length::kTiny, Length::kMedium, Length::kLong}) {
            for (MapKind mapKind : {MapKind::kRandom, MapKind::kFlat}) {
                ++round;
                std::vector<uint32_t> ref, given, map;
                std::vector<int32_t> weights;
                MakeImages(rng, w, h, &ref, &given);
                Speckle(rng, &ref);
                MakeMap(rng, ref.size(), mapKind, &map, &weights);
                const Call c = RandomCall(rng, length, shape.longest, rng() % 2 == 0, rng() % 4 == 0);
                // The drawing goes by tiles for every thread count here: the
                // tables fit one block and the tiles' space the eight spare ones.
                {
                    kv::DrawingArgs args{};
                    args.lineLength = c.lineLength;
                    const kv::Derived d = kv::DeriveParameters(args);
                    auto tables = std::make_unique<kv::MappedTables>();
                    ASSERT_GE(int64_t{w} * h * 4, static_cast<int64_t>(sizeof(kv::MappedTables)));
                    kv::PrepareMappedTables(tables.get(), c.lineLength, d.diagonalRadius, d.slopeRadius, w, h,
                                            weights.data());
                    uint32_t* none[8] = {};
                    const kv::SweepSpace space{none, 8, int64_t{w} * h};
                    // The drawing keeps its tables at the head of the first
                    // block where that holds the tiles' tables as well.
                    const int64_t tableWords = (static_cast<int64_t>(sizeof(kv::MappedTables)) + 3) / 4;
                    const int64_t head = int64_t{w} * h >= kv::MappedTileHeadWords(tableWords) ? tableWords : 0;
                    for (int threads : kThreadCounts)
                        ASSERT_GT(kv::ChooseMappedTiles(w, h, threads, 255u, *tables, space, head).columns, 0)
                            << w << "x" << h << ", lineLength " << c.lineLength << ", " << threads << " threads";
                }
                std::vector<uint32_t> coverage;
                const std::vector<uint32_t> expected = ModelDrawing(ref, given, &weights, w, h, c, &coverage);
                if (HasLines(coverage)) ++drawn;
                ASSERT_NO_FATAL_FAILURE(
                    DrawsTheModelEverywhere(lua, ref, given, map, true, w, h, c, expected, round, mapKind));
            }
        }
    }
    // A flat coverage would match however the tiles went wrong.
    EXPECT_GE(2 * drawn, round) << "lines in " << drawn << " of " << round << " rounds";
}

// Windows as long as the image give every tile a halo beyond the spare
// blocks: the driver forms the passes' running sums in planes instead, in the
// eight blocks its map tables leave (they head the first block on the larger
// image and take the last one on the smaller).
TEST(WholeCallShapes, MapDrawingsWithHalosBeyondTheBlocksMatchTheModel) {
    ThreadCountGuard restore;
    std::mt19937 rng(20261225);
    Lua lua;
    const Shape shapes[] = {{330, 310, 0}, {400, 380, 0}};
    int round = 0, drawn = 0;
    for (const Shape& shape : shapes) {
        const int w = shape.w, h = shape.h;
        for (bool screen : {false, true}) {
            ++round;
            std::vector<uint32_t> ref, given, map;
            std::vector<int32_t> weights;
            MakeImages(rng, w, h, &ref, &given);
            Speckle(rng, &ref);
            MakeMap(rng, ref.size(), MapKind::kRandom, &map, &weights);
            Call c = RandomCall(rng, Length::kMedium, 0, screen, rng() % 4 == 0);
            c.lineLength = 600 + static_cast<int32_t>(rng() % 400);
            c.directionMask = 255;  // every block of sums in use
            {
                kv::DrawingArgs args{};
                args.lineLength = c.lineLength;
                const kv::Derived d = kv::DeriveParameters(args);
                auto tables = std::make_unique<kv::MappedTables>();
                kv::PrepareMappedTables(tables.get(), c.lineLength, d.diagonalRadius, d.slopeRadius, w, h,
                                        weights.data());
                uint32_t* none[8] = {};
                const kv::SweepSpace space{none, 8, int64_t{w} * h};
                for (int threads : kThreadCounts)
                    ASSERT_EQ(kv::ChooseMappedTiles(w, h, threads, 255u, *tables, space, 0).columns, 0)
                        << w << "x" << h << ", lineLength " << c.lineLength << ", " << threads << " threads";
            }
            std::vector<uint32_t> coverage;
            const std::vector<uint32_t> expected = ModelDrawing(ref, given, &weights, w, h, c, &coverage);
            if (HasLines(coverage)) ++drawn;
            ASSERT_NO_FATAL_FAILURE(
                DrawsTheModelEverywhere(lua, ref, given, map, true, w, h, c, expected, round, MapKind::kRandom));
        }
    }
    EXPECT_GE(2 * drawn, round) << "lines in " << drawn << " of " << round << " rounds";
}

}  // namespace
