// The fused extension stages against the naive models: the sweep without a
// map (ExtendAndFinish) under explicit tile layouts, the drawing with a map
// (ExtendAndFinishMapped), and the finishing of a row (FinishRow). Each pixel
// must be what the model passes, merged in direction order, give through the
// level band and the compositing model, whatever the thread count, the
// vector form and the layout.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/cpu.h"
#include "run_configs.h"
#include "extend/extend.h"
#include "draw/derive.h"
#include "extract/extract.h"
#include "draw/draw.h"
#include "finish/finish.h"
#include "models/extend_model.h"
#include "models/extract_model.h"
#include "models/finish_model.h"

namespace {

using runs::Apply;
using runs::Config;
using runs::ConfigName;
using runs::Hex;
using runs::kConfigs;
using runs::Rng;

constexpr uint32_t kFull = 65280;

// Every test here changes the thread count and the vector form; both go back
// to what they were however the test ends.
class FusedPasses : public ::testing::Test {
  protected:
    void TearDown() override {
        omp_set_num_threads(savedThreads_);
        kv::AllowWideVectors(true);
    }
    const int savedThreads_ = omp_get_max_threads();
};

// The caller's pixels, `offset` bytes into a buffer with guard bytes on both
// sides: the stages must write every pixel, unaligned, and nothing else.
class PixelBuffer {
  public:
    static constexpr size_t kGuard = 32;
    static constexpr uint8_t kCanary = 0xA5;
    PixelBuffer(size_t pixels, size_t offset)
        : bytes_(2 * kGuard + offset + 4 * pixels, kCanary), pixels_(pixels), offset_(offset) {}
    uint8_t* data() { return bytes_.data() + kGuard + offset_; }
    uint32_t At(size_t i) const {
        uint32_t v;
        std::memcpy(&v, bytes_.data() + kGuard + offset_ + 4 * i, 4);
        return v;
    }
    bool GuardsIntact() const {
        const size_t end = kGuard + offset_ + 4 * pixels_;
        for (size_t i = 0; i < kGuard + offset_; ++i)
            if (bytes_[i] != kCanary) return false;
        for (size_t i = end; i < bytes_.size(); ++i)
            if (bytes_[i] != kCanary) return false;
        return true;
    }

  private:
    std::vector<uint8_t> bytes_;
    size_t pixels_, offset_;
};

// Work space full of garbage, with guard words on both sides.
class GuardedWords {
  public:
    static constexpr size_t kGuard = 64;
    static constexpr uint32_t kCanary = 0x5EC7105Eu;
    GuardedWords(size_t n, Rng& garbage) : cells_(n + 2 * kGuard, kCanary), n_(n) {
        for (size_t i = 0; i < n; ++i) cells_[kGuard + i] = garbage.U32();
    }
    uint32_t* data() { return cells_.data() + kGuard; }
    bool GuardsIntact() const {
        for (size_t i = 0; i < kGuard; ++i)
            if (cells_[i] != kCanary || cells_[kGuard + n_ + i] != kCanary) return false;
        return true;
    }

  private:
    std::vector<uint32_t> cells_;
    size_t n_;
};

// ---------------------------------------------------------------------------
// Finishing settings, derived from drawing arguments as the driver derives them.

struct FinishSetting {
    kv::DrawingArgs args{};
    kv::Derived derived{};
    std::vector<int32_t> table;       // what the stage reads, built as the driver builds it
    std::vector<int32_t> modelTable;  // what the model reads
    kv::FinishParams params{};
    kv::FinishTables tables;

    // Level ends often at 0 and 255, where the smallest strokes already
    // show, and often equal (a band of width 0 takes a scale of 1); an output
    // gamma of 100 is the one without a curve.
    explicit FinishSetting(Rng& rng) {
        const int32_t lows[] = {0, 0, -1, -20, 1, rng.Between(-20, 300), rng.Between(-20, 300)};
        args.levelLow = rng.Pick(lows);
        const int32_t highs[] = {255, args.levelLow, args.levelLow + 1, rng.Between(-20, 300), rng.Between(-20, 300)};
        args.levelHigh = rng.Pick(highs);
        const double gammas[] = {200, 50, 1, 0.5, -3, 150, 33.3, 250.5};
        args.outputGamma = rng.Below(2) ? 100 : (rng.Below(3) ? rng.Pick(gammas) : 1 + rng.Below(40000) / 100.0);
        args.imageColorMix = rng.Between(-20, 120);
        args.backgroundTransparency = rng.Between(-20, 120);
        args.lineColor = static_cast<int32_t>(rng.U32());
        args.backgroundColor = static_cast<int32_t>(rng.U32());
        args.solidColor = static_cast<int>(rng.Below(2));
        args.strengthGamma = 100;
        args.lineLength = 1;
        args.mergeMode = 1;
        args.directionMask = 255;
        Derive();
    }
    // Derives what the stage and the model read from `args`.
    void Derive() {
        derived = kv::DeriveParameters(args);

        // Without a curve the table must not be read: a value that would give
        // any read away goes in.
        table.assign(kv::kToneEntries, -777);
        if (derived.finish.outputExponent != 1.0) kv::BuildToneTable(table.data(), derived.finish.outputExponent);
        modelTable = kv::model::ToneTable(derived.finish.outputExponent);

        params = derived.finish;
        params.toneTable = table.data();
        kv::PrepareFinish(&tables, params);
    }
    // The same setting read through another curve table (with a curve).
    void UseTable(const std::vector<int32_t>& other) {
        table = other;
        modelTable = other;
        params.toneTable = table.data();
        kv::PrepareFinish(&tables, params);
    }
    FinishSetting(const FinishSetting&) = delete;
    FinishSetting& operator=(const FinishSetting&) = delete;

    uint32_t ModelPixel(uint32_t stroke, uint32_t ref) const {
        const kv::FinishParams& f = params;
        const uint32_t v =
            kv::model::ModelMapLevel(stroke, f.levelScale, modelTable.data(), f.outputExponent, f.levelBase);
        if (f.solid) return kv::model::ModelSolid(v, f.lineColor, ref);
        return kv::model::ModelBlended(v, ref, f.backgroundWeight, f.backgroundBlue, f.backgroundGreen, f.backgroundRed,
                                       f.lineBlue, f.lineGreen, f.lineRed, f.backgroundOpacity, f.imageMix);
    }

    std::string Describe() const {
        std::ostringstream os;
        os << (params.solid ? "solid" : "blended") << ", levels " << args.levelHigh << "/" << args.levelLow
           << ", output gamma " << args.outputGamma << ", mix " << args.imageColorMix << ", transparency "
           << args.backgroundTransparency << ", line " << Hex(static_cast<uint32_t>(args.lineColor)) << ", ground "
           << Hex(static_cast<uint32_t>(args.backgroundColor));
        return os.str();
    }
};

// References: mostly opaque, some of alpha 0 (cleared pixels), some of any alpha.
std::vector<uint32_t> MakeReference(Rng& rng, size_t n) {
    std::vector<uint32_t> ref(n);
    for (auto& p : ref) {
        p = rng.U32();
        const uint32_t pick = rng.Below(8);
        if (pick == 0) p &= 0x00FFFFFFu;
        if (pick >= 3) p |= 0xFF000000u;
    }
    return ref;
}

// ---------------------------------------------------------------------------
// Line codes and the model drawing.

enum class Codes { kLines, kDense, kFullScale, kEmpty };
const char* CodesName(Codes c) {
    switch (c) {
        case Codes::kLines:
            return "lines";
        case Codes::kDense:
            return "dense";
        case Codes::kFullScale:
            return "full scale";
        default:
            return "empty";
    }
}

// Codes as the extraction leaves them: a strength 0..65280 with a direction
// 0..7, or kNoLineCode. Lines run along each of the eight directions and are
// mostly coded with their own direction, so that every pass has windows to
// sum; dense codes give every window something of every direction.
std::vector<uint32_t> MakeCodes(Rng& rng, Codes kind, int w, int h) {
    const size_t n = static_cast<size_t>(w) * h;
    std::vector<uint32_t> codes(n, kv::kNoLineCode);
    auto strength = [&]() { return rng.Below(3) == 0 ? kFull : 1 + rng.Below(kFull); };
    switch (kind) {
        case Codes::kEmpty:
            break;
        case Codes::kDense:
            for (auto& c : codes) {
                const int32_t d = static_cast<int32_t>(rng.Below(9)) - 1;
                c = kv::LineCode(d, rng.Below(kFull + 1));
            }
            break;
        case Codes::kFullScale:
            for (auto& c : codes) c = kv::LineCode(static_cast<int32_t>(rng.Below(8)), kFull);
            break;
        case Codes::kLines: {
            static const int steps[8][2] = {{0, 1}, {1, 0}, {1, 1}, {-1, 1}, {2, 1}, {1, 2}, {-1, 2}, {-2, 1}};
            const int lines = 1 + static_cast<int>(rng.Below(3 + static_cast<uint32_t>(n / 60)));
            for (int l = 0; l < lines; ++l) {
                const int drawn = static_cast<int>(rng.Below(8));
                const int32_t d = rng.Below(5) == 0 ? static_cast<int32_t>(rng.Below(8)) : drawn;
                const uint32_t v = strength();
                int x = static_cast<int>(rng.Below(static_cast<uint32_t>(w)));
                int y = static_cast<int>(rng.Below(static_cast<uint32_t>(h)));
                const int length = 1 + static_cast<int>(rng.Below(static_cast<uint32_t>(std::max(w, h))));
                for (int k = 0; k < length && x >= 0 && x < w && y >= 0 && y < h;
                     ++k, x += steps[drawn][0], y += steps[drawn][1])
                    codes[static_cast<size_t>(y) * w + x] = kv::LineCode(d, v);
            }
            // And a few lone cells.
            for (auto& c : codes)
                if (rng.Below(40) == 0) c = kv::LineCode(static_cast<int32_t>(rng.Below(8)), strength());
            break;
        }
    }
    return codes;
}

struct Radii {
    int32_t lineLength, diagonal, slope;
    int32_t Of(int d) const { return d < 2 ? lineLength : (d < 4 ? diagonal : slope); }
};

// The merged strokes of the model passes: plane d holds the strength where
// the code's direction is d; the enabled passes run in direction order.
std::vector<uint32_t> ModelStrokes(const std::vector<uint32_t>& codes, int w, int h, uint32_t mask, Radii radii,
                                   int32_t mergeMode, const int32_t* weights) {
    const size_t n = codes.size();
    std::vector<uint32_t> stroke(n, 0), plane(n);
    for (int d = 0; d < 8; ++d) {
        if (!((mask >> d) & 1u)) continue;
        for (size_t i = 0; i < n; ++i)
            plane[i] = (codes[i] >> 16) == static_cast<uint32_t>(d) ? (codes[i] & 0xFFFFu) : 0u;
        kv::model::Extend(d, plane.data(), stroke.data(), w, h, radii.Of(d), mergeMode, weights);
    }
    return stroke;
}

std::vector<uint32_t> ModelPixels(const FinishSetting& finish, const std::vector<uint32_t>& stroke,
                                  const std::vector<uint32_t>& ref) {
    std::vector<uint32_t> out(stroke.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = finish.ModelPixel(stroke[i], ref[i]);
    return out;
}

// Describes the first pixel that differs, or any write beyond the pixels.
::testing::AssertionResult SamePixels(const PixelBuffer& got, const std::vector<uint32_t>& want,
                                      const std::vector<uint32_t>& stroke, int w) {
    if (!got.GuardsIntact()) return ::testing::AssertionFailure() << "a write landed outside the pixels";
    for (size_t i = 0; i < want.size(); ++i) {
        if (got.At(i) != want[i]) {
            return ::testing::AssertionFailure()
                   << "pixel " << i << " (x " << i % w << ", y " << i / w << "), model stroke " << stroke[i] << ": got "
                   << Hex(got.At(i)) << ", expected " << Hex(want[i]);
        }
    }
    return ::testing::AssertionSuccess();
}

// What a failed drawing was drawn from, after where and how it ran.
std::string Drawing(Codes kind, uint32_t mask, const Radii& radii, int32_t mergeMode, const FinishSetting& finish) {
    std::ostringstream os;
    os << "codes " << CodesName(kind) << ", mask " << Hex(mask) << ", radii " << radii.lineLength << "/"
       << radii.diagonal << "/" << radii.slope << ", merge mode " << mergeMode << ", " << finish.Describe();
    return os.str();
}

// A pass radius: the small ones that sum a few cells (odd and even), ones
// around the image's span, and beyond it; negative ones count as 0. Big radii
// only on small images, since the model walks every cell of a window.
int32_t PickRadius(Rng& rng, int w, int h) {
    const int32_t span = std::max(w, h);
    const int32_t small[] = {0, 1, 2, 3, 1, 2, 3, 4, 5, 8, -1};
    if (static_cast<int64_t>(w) * h > 3000 || rng.Below(3) != 0) return rng.Pick(small);
    const int32_t large[] = {span / 2,
                             span - 1,
                             span,
                             span + 1,
                             2 * span + 3,
                             1000,
                             static_cast<int32_t>(rng.Below(static_cast<uint32_t>(span) + 1)),
                             std::numeric_limits<int32_t>::min(),
                             std::numeric_limits<int32_t>::max()};
    return rng.Pick(large);
}

uint32_t PickMask(Rng& rng) {
    const uint32_t masks[] = {255u,
                              255u,
                              255u,
                              1u << rng.Below(8),
                              1u << rng.Below(8),
                              rng.Below(256),
                              rng.Below(256),
                              0xFFFFFF00u | rng.Below(256),
                              0u,
                              0x0Fu,
                              0xF0u};
    return rng.Pick(masks);
}

int32_t PickMergeMode(Rng& rng) {
    const int32_t modes[] = {1, 1, 0, 0, 2, -1};  // every mode other than 1 takes the larger
    return rng.Pick(modes);
}

struct Shape {
    int w, h;
};

// Single rows and columns, shapes narrower than the bands, and widths and
// heights that split unevenly into up to eight bands and segments.
std::vector<Shape> SweepShapes() {
    std::vector<Shape> shapes = {{1, 1},  {1, 2},  {2, 1},   {1, 9},  {9, 1},  {1, 40},  {40, 1},   {2, 2},
                                 {3, 3},  {7, 5},  {5, 7},   {8, 8},  {9, 9},  {16, 3},  {3, 16},   {17, 17},
                                 {31, 2}, {2, 31}, {33, 29}, {64, 9}, {9, 64}, {130, 7}, {300, 20}, {120, 90}};
    Rng rng(8086);
    for (int k = 0; k < 50; ++k)
        shapes.push_back({1 + static_cast<int>(rng.Below(70)), 1 + static_cast<int>(rng.Below(50))});
    return shapes;
}

// ---------------------------------------------------------------------------
// The sweep without a map.

// Work space for the sweep: guarded blocks full of garbage. Each thread that
// works a tile keeps, in rows of the widest band's width, three rows of
// window sums per enabled direction (as many as a tile has, when it has
// fewer), a row of strokes and a row of no-line codes. The blocks hold
// exactly the rows of the threads that get a tile, a random number of whole
// rows to a block with a few words to spare, so that reaching beyond them
// shows.
class SweepBlocks {
  public:
    static SweepBlocks Exact(int w, int h, kv::SweepLayout layout, int enabled, int threads, Rng& rng) {
        const int64_t widest = (int64_t{w} + layout.bands - 1) / layout.bands;
        const int64_t tallest = (int64_t{h} + layout.segments - 1) / layout.segments;
        const int64_t tiles = int64_t{layout.bands} * layout.segments;
        const int64_t rows = std::min<int64_t>(threads, tiles) * (enabled * std::min<int64_t>(3, tallest) + 2);
        const int64_t perBlock = rng.Below(3) == 0 ? rows : 1 + rng.Below(static_cast<uint32_t>(rows));
        const int64_t count = (rows + perBlock - 1) / perBlock;
        return SweepBlocks(static_cast<int>(count), perBlock * widest + rng.Below(static_cast<uint32_t>(widest)), rng);
    }
    // What the driver hands the sweep: the nine spare blocks of the image's size.
    static SweepBlocks OfTheDriver(int w, int h, Rng& rng) { return SweepBlocks(9, int64_t{w} * h, rng); }
    // `count` blocks of `words` words each.
    static SweepBlocks Of(int count, int64_t words, Rng& rng) { return SweepBlocks(count, words, rng); }

    kv::SweepSpace Space() const {
        return kv::SweepSpace{pointers_.data(), static_cast<int>(pointers_.size()), words_};
    }
    bool GuardsIntact() const {
        for (const auto& b : blocks_)
            if (!b->GuardsIntact()) return false;
        return true;
    }
    std::string Describe() const {
        return std::to_string(pointers_.size()) + " blocks of " + std::to_string(words_) + " words";
    }

  private:
    SweepBlocks(int count, int64_t words, Rng& rng) : words_(words) {
        for (int k = 0; k < count; ++k) {
            blocks_.push_back(std::make_unique<GuardedWords>(static_cast<size_t>(words), rng));
            pointers_.push_back(blocks_.back()->data());
        }
    }
    std::vector<std::unique_ptr<GuardedWords>> blocks_;
    std::vector<uint32_t*> pointers_;
    int64_t words_;
};

int EnabledDirections(uint32_t mask) {
    int count = 0;
    for (int d = 0; d < 8; ++d) count += (mask >> d) & 1u;
    return count;
}

// Any number of bands up to eight (now and then up to 64, so that bands of a
// pixel or two occur) by any number of segments up to eight.
kv::SweepLayout RandomLayout(Rng& rng, int w, int h) {
    const int mostBands = rng.Below(5) == 0 ? std::min(64, w) : std::min(8, w);
    return kv::SweepLayout{1 + static_cast<int>(rng.Below(static_cast<uint32_t>(mostBands))),
                           1 + static_cast<int>(rng.Below(static_cast<uint32_t>(std::min(8, h))))};
}

TEST_F(FusedPasses, SweepMatchesTheModelUnderEveryLayout) {
    const Codes kinds[] = {Codes::kLines, Codes::kLines,     Codes::kLines,
                           Codes::kDense, Codes::kFullScale, Codes::kEmpty};
    int failures = 0;
    uint64_t round = 0;
    for (Shape s : SweepShapes()) {
        for (int pass = 0; pass < 2; ++pass, ++round) {
            Rng rng(round + 100);
            const size_t n = static_cast<size_t>(s.w) * s.h;
            const Codes kind =
                rng.Below(8) == 0 ? rng.Pick(kinds) : (rng.Below(4) == 0 ? Codes::kDense : Codes::kLines);
            const std::vector<uint32_t> codes = MakeCodes(rng, kind, s.w, s.h);
            const std::vector<uint32_t> ref = MakeReference(rng, n);
            const uint32_t mask = PickMask(rng);
            const int enabled = EnabledDirections(mask);
            const Radii radii{PickRadius(rng, s.w, s.h), PickRadius(rng, s.w, s.h), PickRadius(rng, s.w, s.h)};
            const int32_t mergeMode = PickMergeMode(rng);
            const FinishSetting finish(rng);
            const std::vector<uint32_t> stroke = ModelStrokes(codes, s.w, s.h, mask, radii, mergeMode, nullptr);
            const std::vector<uint32_t> want = ModelPixels(finish, stroke, ref);
            const int32_t longest = std::max(
                {kv::ClampRadius(radii.lineLength), kv::ClampRadius(radii.diagonal), kv::ClampRadius(radii.slope)});

            for (size_t c = 0; c < std::size(kConfigs); ++c) {
                const Config& config = kConfigs[c];
                // The layout the driver would choose for this thread count in
                // its blocks (none, for narrow images), and two of any number
                // of bands and segments in blocks of just the size they need.
                struct Run {
                    kv::SweepLayout layout;
                    SweepBlocks blocks;
                };
                std::vector<Run> runs;
                {
                    SweepBlocks driver = SweepBlocks::OfTheDriver(s.w, s.h, rng);
                    const kv::SweepLayout chosen =
                        kv::ChooseSweepLayout(s.w, s.h, config.threads, longest, enabled, driver.Space());
                    if (chosen.bands > 0) runs.push_back({chosen, std::move(driver)});
                }
                for (int k = 0; k < 2; ++k) {
                    const kv::SweepLayout layout = RandomLayout(rng, s.w, s.h);
                    runs.push_back({layout, SweepBlocks::Exact(s.w, s.h, layout, enabled, config.threads, rng)});
                }
                for (const Run& run : runs) {
                    Apply(config);
                    const size_t offset = (c + static_cast<size_t>(run.layout.bands)) % 2;
                    PixelBuffer pixels(n, offset);
                    kv::ExtendAndFinish(codes.data(), mask, radii.lineLength, radii.diagonal, radii.slope, mergeMode,
                                        s.w, s.h, run.layout, finish.tables, pixels.data(), ref.data(),
                                        run.blocks.Space());
                    ::testing::AssertionResult same = SamePixels(pixels, want, stroke, s.w);
                    if (!run.blocks.GuardsIntact())
                        same = ::testing::AssertionFailure() << "a write landed outside the work space";
                    if (!same) {
                        ADD_FAILURE() << "round " << round << ", shape " << s.w << "x" << s.h << ", layout "
                                      << run.layout.bands << " bands x " << run.layout.segments << " segments in "
                                      << run.blocks.Describe() << ", " << ConfigName(config)
                                      << ", pixels at byte offset " << offset << ", "
                                      << Drawing(kind, mask, radii, mergeMode, finish) << ": " << same.message();
                        if (++failures >= 5) return;
                        break;
                    }
                }
            }
        }
    }
}

// Without rows or columns the sweep writes nothing and needs no space.
TEST_F(FusedPasses, SweepOfAnEmptyImageWritesNothing) {
    Rng rng(5);
    const FinishSetting finish(rng);
    const std::vector<uint32_t> codes(16, kv::LineCode(0, kFull)), ref(16, 0xFFFFFFFFu);
    const Shape shapes[] = {{0, 4}, {4, 0}, {0, 0}, {-1, 3}, {3, -1}};
    const kv::SweepSpace none{nullptr, 0, 0};
    for (const Config& config : kConfigs) {
        Apply(config);
        for (Shape s : shapes) {
            PixelBuffer pixels(0, 1);
            kv::ExtendAndFinish(codes.data(), 255, 2, 1, 1, 1, s.w, s.h, kv::SweepLayout{1, 1}, finish.tables,
                                pixels.data(), ref.data(), none);
            EXPECT_TRUE(pixels.GuardsIntact()) << "shape " << s.w << "x" << s.h << ", " << ConfigName(config);
        }
    }
}

// ---------------------------------------------------------------------------
// The drawing with a map.

enum class Map { kRandom, kExtremes, kAll765, kAllZero, kFlat, kRamp, kBand, kPatches, kWrappedLast, kGradient };
const char* MapName(Map m) {
    switch (m) {
        case Map::kRandom:
            return "random";
        case Map::kExtremes:
            return "extremes";
        case Map::kAll765:
            return "all 765";
        case Map::kAllZero:
            return "all 0";
        case Map::kFlat:
            return "flat";
        case Map::kBand:
            return "band";
        case Map::kPatches:
            return "patches";
        case Map::kWrappedLast:
            return "wrapped last";
        case Map::kGradient:
            return "gradient";
        default:
            return "ramp";
    }
}

// Weights 0..765. One weight everywhere (flat, all 765, all 0) gives every
// pixel the same window, so whole rows take the table of terms; a ramp and
// random weights mix every radius the map can give within a row; a band
// mixes a few neighbouring weights, as a map that changes slowly does;
// patches (runs of one weight, mostly light) give each tile a heaviest
// weight of its own, which its halo is sized by. Wrapped last: every eight
// neighbours hold weights of eight radii, under radii of 2^23 (which the
// case takes with this map) the heaviest (512) wrapped to 0, so that the
// lane whose window is its own cell lies beyond the runs a group blends.
// Gradient: up and down by one weight every few pixels, so that runs of
// groups of one radius meet the next run of weights on either side.
std::vector<int32_t> MakeWeights(Rng& rng, Map kind, size_t n) {
    std::vector<int32_t> weights(n);
    const int32_t flat = static_cast<int32_t>(rng.Below(766));
    const int32_t bandWidth = 2 + static_cast<int32_t>(rng.Below(4));
    const int32_t bandLow = static_cast<int32_t>(rng.Below(static_cast<uint32_t>(767 - bandWidth)));
    const size_t patch = 1 + rng.Below(48);
    int32_t patchWeight = 0;
    const size_t every = 1 + rng.Below(12), phase = rng.Below(64);
    const int32_t amplitude = 1 + static_cast<int32_t>(rng.Below(765));
    const int32_t lowest = static_cast<int32_t>(rng.Below(static_cast<uint32_t>(766 - amplitude)));
    for (size_t i = 0; i < n; ++i) {
        switch (kind) {
            case Map::kRandom:
                weights[i] = static_cast<int32_t>(rng.Below(766));
                break;
            case Map::kExtremes: {
                const int32_t picks[] = {0, 765, 764, 1, static_cast<int32_t>(rng.Below(766))};
                weights[i] = rng.Pick(picks);
                break;
            }
            case Map::kAll765:
                weights[i] = 765;
                break;
            case Map::kAllZero:
                weights[i] = 0;
                break;
            case Map::kFlat:
                weights[i] = flat;
                break;
            case Map::kBand:
                weights[i] = bandLow + static_cast<int32_t>(rng.Below(static_cast<uint32_t>(bandWidth)));
                break;
            case Map::kWrappedLast: {
                const int32_t eight[] = {1, 2, 3, 4, 5, 6, 7, 512};
                weights[i] = eight[i % 8];
                break;
            }
            case Map::kGradient: {
                const int32_t k = static_cast<int32_t>((i + phase) / every % static_cast<size_t>(2 * amplitude));
                weights[i] = lowest + (k < amplitude ? k : 2 * amplitude - k);
                break;
            }
            case Map::kPatches:
                if (i % patch == 0) patchWeight = static_cast<int32_t>(rng.Below(1 + rng.Below(766)));
                weights[i] = patchWeight;
                break;
            default:
                weights[i] = static_cast<int32_t>((i * 7) % 766);
                break;
        }
    }
    return weights;
}

// Besides the sweep's shapes, rows longer than the 1024 pixels worked out together.
std::vector<Shape> MappedShapes() {
    std::vector<Shape> shapes = SweepShapes();
    for (Shape s : {Shape{1023, 2}, Shape{1024, 3}, Shape{1025, 2}, Shape{2050, 1}, Shape{1100, 4}})
        shapes.push_back(s);
    return shapes;
}

// Radii whose 32-bit product with some weights wraps to a small radius.
int32_t PickMappedRadius(Rng& rng, int w, int h) {
    if (static_cast<int64_t>(w) * h <= 3000 && rng.Below(8) == 0) {
        const int32_t wrapping[] = {1 << 30, 1431655766, std::numeric_limits<int32_t>::max() - 1};
        return rng.Pick(wrapping);
    }
    return PickRadius(rng, w, h);
}

TEST_F(FusedPasses, MappedDrawingMatchesTheModel) {
    const Map maps[] = {Map::kRandom,  Map::kRandom, Map::kExtremes, Map::kAll765,
                        Map::kAllZero, Map::kFlat,   Map::kRamp};
    // The tables hold a radius and window for every weight of every pass:
    // far too large for the stack.
    auto tables = std::make_unique<kv::MappedTables>();
    int failures = 0;
    uint64_t round = 0;
    for (Shape s : MappedShapes()) {
        for (int pass = 0; pass < 2; ++pass, ++round) {
            Rng rng(round + 5000);
            const size_t n = static_cast<size_t>(s.w) * s.h;
            const Codes kind =
                rng.Below(10) == 0 ? Codes::kFullScale : (rng.Below(4) == 0 ? Codes::kDense : Codes::kLines);
            const std::vector<uint32_t> codes = MakeCodes(rng, kind, s.w, s.h);
            const std::vector<uint32_t> ref = MakeReference(rng, n);
            const Map map = rng.Pick(maps);
            const std::vector<int32_t> weights = MakeWeights(rng, map, n);
            const uint32_t mask = PickMask(rng);
            const Radii radii{PickMappedRadius(rng, s.w, s.h), PickMappedRadius(rng, s.w, s.h),
                              PickMappedRadius(rng, s.w, s.h)};
            const int32_t mergeMode = PickMergeMode(rng);
            const FinishSetting finish(rng);
            const std::vector<uint32_t> stroke = ModelStrokes(codes, s.w, s.h, mask, radii, mergeMode, weights.data());
            const std::vector<uint32_t> want = ModelPixels(finish, stroke, ref);
            kv::PrepareMappedTables(tables.get(), radii.lineLength, radii.diagonal, radii.slope, s.w, s.h,
                                    weights.data());
            kv::PrepareMappedWindows(tables.get(), s.w);

            for (size_t c = 0; c < std::size(kConfigs); ++c) {
                const Config& config = kConfigs[c];
                Apply(config);
                const size_t offset = c % 2;
                PixelBuffer pixels(n, offset);
                std::vector<std::unique_ptr<GuardedWords>> sums;
                uint32_t* sumPlanes[8];
                for (int d = 0; d < 8; ++d) {
                    sums.push_back(std::make_unique<GuardedWords>(n, rng));
                    sumPlanes[d] = sums.back()->data();
                }
                kv::ExtendAndFinishMapped(codes.data(), mask, mergeMode, s.w, s.h, weights.data(), *tables,
                                          finish.tables, pixels.data(), ref.data(), sumPlanes);
                ::testing::AssertionResult same = SamePixels(pixels, want, stroke, s.w);
                for (const auto& plane : sums)
                    if (!plane->GuardsIntact())
                        same = ::testing::AssertionFailure() << "a write landed outside the sums";
                if (!same) {
                    ADD_FAILURE() << "round " << round << ", shape " << s.w << "x" << s.h << ", map " << MapName(map)
                                  << ", " << ConfigName(config) << ", pixels at byte offset " << offset << ", "
                                  << Drawing(kind, mask, radii, mergeMode, finish) << ": " << same.message();
                    if (++failures >= 5) return;
                    break;
                }
            }
        }
    }
}

// Radii whose products with the weights wrap give radii that fall as well as
// rise with the weight; on small images a third of the radii are such.
int32_t PickTileRadius(Rng& rng, int w, int h) {
    if (static_cast<int64_t>(w) * h <= 3000 && rng.Below(3) == 0) {
        const int32_t wrapping[] = {1 << 30, 1431655766, std::numeric_limits<int32_t>::max() - 1,
                                    static_cast<int32_t>(5606941 + rng.Below(1u << 24))};
        return rng.Pick(wrapping);
    }
    return PickRadius(rng, w, h);
}

// One random drawing for the tile and narrow tests: line codes, reference,
// map weights and settings, and the model's strokes and pixels, drawn with
// the weights or, when `withMap` is false, without a map; `dense` takes
// codes of every kind everywhere, whose windows are seldom empty.
struct MappedCase {
    MappedCase(Rng& rng, Shape s, const Map* maps, uint32_t mapCount, bool withMap, bool dense = false)
        : kind(dense ? Codes::kDense
                     : (rng.Below(10) == 0 ? Codes::kFullScale : (rng.Below(4) == 0 ? Codes::kDense : Codes::kLines))),
          codes(MakeCodes(rng, kind, s.w, s.h)),
          ref(MakeReference(rng, codes.size())),
          map(maps[rng.Below(mapCount)]),
          weights(MakeWeights(rng, map, codes.size())),
          mapWeights(withMap ? weights.data() : nullptr),
          mask(PickMask(rng)),
          radii(map == Map::kWrappedLast ? Radii{1 << 23, 1 << 23, 1 << 23}
                                         : Radii{PickTileRadius(rng, s.w, s.h), PickTileRadius(rng, s.w, s.h),
                                                 PickTileRadius(rng, s.w, s.h)}),
          mergeMode(PickMergeMode(rng)),
          finish(rng),
          stroke(ModelStrokes(codes, s.w, s.h, mask, radii, mergeMode, mapWeights)),
          want(ModelPixels(finish, stroke, ref)) {}
    std::string Describe() const { return Drawing(kind, mask, radii, mergeMode, finish); }

    const Codes kind;
    const std::vector<uint32_t> codes, ref;
    const Map map;
    const std::vector<int32_t> weights;
    const int32_t* const mapWeights;
    const uint32_t mask;
    const Radii radii;
    const int32_t mergeMode;
    const FinishSetting finish;
    const std::vector<uint32_t> stroke, want;
};

// Tiles of any size up to the whole image, in blocks of just the size their
// threads need (a random number of threads' space to a block), and the tiles
// the driver would choose in its eight spare blocks.
TEST_F(FusedPasses, MappedTilesMatchTheModelUnderEveryLayout) {
    const Map maps[] = {Map::kRandom, Map::kRandom, Map::kExtremes, Map::kAll765,  Map::kAllZero, Map::kFlat,
                        Map::kRamp,   Map::kBand,   Map::kBand,     Map::kPatches, Map::kPatches, Map::kWrappedLast};
    // And a third case of each shape: a gradient over dense codes, where a
    // lane one weight beyond a run of groups of one radius shows.
    const Map gradient[] = {Map::kGradient};
    auto tables = std::make_unique<kv::MappedTables>();
    int failures = 0;
    int tiled = 0;
    uint64_t round = 0;
    for (Shape s : MappedShapes()) {
        for (int pass = 0; pass < 3; ++pass) {
            const bool third = pass == 2;
            Rng rng(third ? round + 60000 : round++ + 9000);
            const size_t n = static_cast<size_t>(s.w) * s.h;
            const MappedCase t = third ? MappedCase(rng, s, gradient, 1, true, true)
                                       : MappedCase(rng, s, maps, static_cast<uint32_t>(std::size(maps)), true);
            const uint32_t mask = t.mask;
            kv::PrepareMappedTables(tables.get(), t.radii.lineLength, t.radii.diagonal, t.radii.slope, s.w, s.h,
                                    t.mapWeights);

            for (size_t c = 0; c < std::size(kConfigs); ++c) {
                const Config& config = kConfigs[c];
                // The caller may keep words of its own at the head of the
                // first block (the drawing keeps its tables there).
                struct Run {
                    kv::MappedTileLayout layout;
                    SweepBlocks blocks;
                    int64_t callerWords;
                };
                std::vector<Run> runs;
                {
                    const int64_t callerWords = rng.Below(2) == 0 ? 0 : 1 + rng.Below(std::min<uint32_t>(n, 4000));
                    SweepBlocks driver = SweepBlocks::Of(8, static_cast<int64_t>(n), rng);
                    const kv::MappedTileLayout chosen =
                        kv::ChooseMappedTiles(s.w, s.h, config.threads, mask, *tables, driver.Space(), callerWords);
                    if (chosen.columns > 0) runs.push_back({chosen, std::move(driver), callerWords});
                }
                for (int k = 0; k < 2; ++k) {
                    const kv::MappedTileLayout layout{1 + rng.Below(static_cast<uint32_t>(s.w)),
                                                      1 + rng.Below(static_cast<uint32_t>(s.h))};
                    const int64_t words = kv::MappedTileWords(s.w, s.h, mask, *tables, layout);
                    const int64_t tiles =
                        ((s.w + layout.columns - 1) / layout.columns) * ((s.h + layout.rows - 1) / layout.rows);
                    const int64_t threads = std::min<int64_t>(config.threads, tiles);
                    // Radii far beyond the image need a halo of its size: not on every layout.
                    if (words * threads > (int64_t{1} << 22)) continue;
                    // The first block holds the caller's words and the tiles'
                    // shared tables ahead of its threads' space.
                    const int64_t callerWords = rng.Below(3) == 0 ? 1 + rng.Below(40) : 0;
                    const int64_t perBlock = 1 + rng.Below(static_cast<uint32_t>(threads));
                    const int count = static_cast<int>((threads + perBlock - 1) / perBlock);
                    const int64_t blockWords = kv::MappedTileHeadWords(callerWords) + perBlock * words + rng.Below(8);
                    runs.push_back({layout, SweepBlocks::Of(count, blockWords, rng), callerWords});
                }
                for (const Run& run : runs) {
                    Apply(config);
                    ++tiled;
                    const size_t offset = (c + static_cast<size_t>(run.layout.rows)) % 2;
                    PixelBuffer pixels(n, offset);
                    const uint32_t* first = run.blocks.Space().blocks[0];
                    const std::vector<uint32_t> callers(first, first + run.callerWords);
                    kv::ExtendAndFinishMappedTiles(t.codes.data(), mask, t.mergeMode, s.w, s.h, t.mapWeights, *tables,
                                                   t.finish.tables, pixels.data(), t.ref.data(), run.layout,
                                                   run.blocks.Space(), run.callerWords);
                    ::testing::AssertionResult same = SamePixels(pixels, t.want, t.stroke, s.w);
                    if (!run.blocks.GuardsIntact())
                        same = ::testing::AssertionFailure() << "a write landed outside the work space";
                    if (!std::equal(callers.begin(), callers.end(), first))
                        same = ::testing::AssertionFailure() << "a write landed on the caller's words";
                    if (!same) {
                        ADD_FAILURE() << "round " << round << ", shape " << s.w << "x" << s.h << ", tiles "
                                      << run.layout.columns << "x" << run.layout.rows << " in " << run.blocks.Describe()
                                      << " after " << run.callerWords << " words of the caller's"
                                      << ", map " << MapName(t.map) << ", " << ConfigName(config)
                                      << ", pixels at byte offset " << offset << ", " << t.Describe() << ": "
                                      << same.message();
                        if (++failures >= 5) return;
                        break;
                    }
                }
            }
        }
    }
    // The comparisons above ran on tiles, not only on skipped layouts.
    EXPECT_GT(tiled, 1000);
}

// ---------------------------------------------------------------------------
// The drawing of images a few pixels wide.

// Every narrow width, with heights either side of the interior rows (2 × (2w
// + 2)), of one piece of 1024 pixels and of several runs.
std::vector<Shape> NarrowShapes() {
    std::vector<Shape> shapes;
    for (int w = 1; w < kv::kNarrowDrawingWidth; ++w) {
        for (int h : {1, 2, 3, 4 * w + 4, 4 * w + 5, 4 * w + 6, 40, 1023 / w, 1024 / w + 1, 700})
            shapes.push_back({w, h});
        // Many runs of many pieces; on the wider strips 700 rows already are.
        if (w < 4) shapes.push_back({w, 2500});
    }
    return shapes;
}

// With a map and without, under the layout the driver would choose in its
// nine spare blocks and under runs of any height in blocks of just the size
// their threads need.
TEST_F(FusedPasses, NarrowDrawingMatchesTheModelUnderEveryLayout) {
    const Map maps[] = {Map::kRandom, Map::kExtremes, Map::kFlat, Map::kBand, Map::kAllZero};
    int failures = 0;
    int drawn = 0;
    uint64_t round = 0;
    for (Shape s : NarrowShapes()) {
        for (int pass = 0; pass < 3; ++pass, ++round) {
            Rng rng(round + 13000);
            const size_t n = static_cast<size_t>(s.w) * s.h;
            const bool withMap = pass == 2 || rng.Below(3) == 0;
            const MappedCase t(rng, s, maps, static_cast<uint32_t>(std::size(maps)), withMap);
            const Radii& radii = t.radii;

            for (size_t c = 0; c < std::size(kConfigs); ++c) {
                const Config& config = kConfigs[c];
                struct Run {
                    kv::NarrowLayout layout;
                    SweepBlocks blocks;
                };
                std::vector<Run> runs;
                {
                    SweepBlocks driver = SweepBlocks::OfTheDriver(s.w, s.h, rng);
                    const kv::NarrowLayout chosen = kv::ChooseNarrowLayout(
                        s.w, s.h, config.threads, t.mask, radii.lineLength, t.mapWeights, driver.Space());
                    if (chosen.rows > 0) runs.push_back({chosen, std::move(driver)});
                }
                {
                    // One run's column sums span its rows and a halo of the
                    // longest vertical radius each side, within the image.
                    const kv::NarrowLayout layout{1 + rng.Below(static_cast<uint32_t>(s.h))};
                    int64_t longest = std::max(radii.lineLength, 0);
                    if (withMap) {
                        for (int32_t wt = 0; wt <= kv::kMaxMapWeight; ++wt)
                            longest =
                                std::max<int64_t>(longest, kv::EffectiveRadius(std::max(radii.lineLength, 0), &wt, 0));
                    }
                    const int64_t words = std::min<int64_t>(s.h, layout.rows + 2 * longest) * s.w;
                    const int64_t threads = std::min<int64_t>(config.threads, (s.h + layout.rows - 1) / layout.rows);
                    const int64_t perBlock = 1 + rng.Below(static_cast<uint32_t>(threads));
                    const int count = static_cast<int>((threads + perBlock - 1) / perBlock);
                    runs.push_back({layout, SweepBlocks::Of(count, perBlock * words + rng.Below(4), rng)});
                }
                for (const Run& run : runs) {
                    Apply(config);
                    ++drawn;
                    const size_t offset = (c + static_cast<size_t>(run.layout.rows)) % 2;
                    PixelBuffer pixels(n, offset);
                    kv::ExtendAndFinishNarrow(t.codes.data(), t.mask, radii.lineLength, radii.diagonal, radii.slope,
                                              t.mergeMode, s.w, s.h, t.mapWeights, t.finish.tables, pixels.data(),
                                              t.ref.data(), run.layout, run.blocks.Space());
                    ::testing::AssertionResult same = SamePixels(pixels, t.want, t.stroke, s.w);
                    if (!run.blocks.GuardsIntact())
                        same = ::testing::AssertionFailure() << "a write landed outside the work space";
                    if (!same) {
                        ADD_FAILURE() << "round " << round << ", shape " << s.w << "x" << s.h << ", runs of "
                                      << run.layout.rows << " rows in " << run.blocks.Describe() << ", map "
                                      << (withMap ? MapName(t.map) : "none") << ", " << ConfigName(config)
                                      << ", pixels at byte offset " << offset << ", " << t.Describe() << ": "
                                      << same.message();
                        if (++failures >= 5) return;
                        break;
                    }
                }
            }
        }
    }
    // The comparisons above ran on drawings, not only on skipped layouts.
    EXPECT_GT(drawn, 1000);
}

// ---------------------------------------------------------------------------
// Finishing one row.

// Stroke values where finishing turns: 0 (the precomputed empty pixel), the
// ends of the level band and just past them, and anything in 0..65280.
uint32_t PickStroke(Rng& rng, const kv::Derived& d) {
    const int64_t base = d.finish.levelBase;
    const int64_t top = d.finish.levelScale == 1.0 ? base + 1 : base + static_cast<int64_t>(1.0 / d.finish.levelScale);
    const int64_t near[] = {0,
                            0,
                            0,
                            1,
                            2,
                            base,
                            base - 1,
                            base + 1,
                            top,
                            top - 1,
                            top + 1,
                            kFull,
                            kFull - 1,
                            rng.Below(64),
                            rng.Below(kFull + 1),
                            rng.Below(kFull + 1),
                            rng.Below(kFull + 1)};
    return static_cast<uint32_t>(std::clamp<int64_t>(rng.Pick(near), 0, kFull));
}

// Both ways of working the pixels of empty coverage out are met: by the
// steps of arithmetic alone, and with bits to take off. (Settings whose
// pixels take neither are looked up; every setting is checked that way too,
// below.)
struct EmptyWays {
    int exact = 0, corrected = 0;
    void Count(const FinishSetting& finish) {
        if (finish.params.solid || !finish.tables.emptyByArithmetic) return;
        ++(finish.tables.emptyCorrected ? corrected : exact);
    }
    void ExpectEach() const {
        EXPECT_GT(exact, 20) << "settings whose empty pixels are worked out";
        EXPECT_GT(corrected, 20) << "settings whose empty pixels are worked out and corrected";
    }
};

// The forms FinishRow is checked in: the wide vectors with the tables as
// prepared, the wide vectors made to look every empty pixel up, and the
// baseline.
struct FinishForm {
    bool wide, lookUp;
    const char* name;
};
constexpr FinishForm kFinishForms[] = {
    {true, false, "wide"}, {true, true, "wide, looking empty pixels up"}, {false, false, "baseline"}};

const kv::FinishTables& TablesFor(const FinishSetting& finish, const FinishForm& form, kv::FinishTables* lookUp) {
    if (!form.lookUp) return finish.tables;
    *lookUp = finish.tables;
    lookUp->emptyByArithmetic = false;
    return *lookUp;
}

TEST_F(FusedPasses, FinishRowMatchesTheModel) {
    int failures = 0;
    EmptyWays ways;
    for (int round = 0; round < 600 && failures < 5; ++round) {
        Rng rng(static_cast<uint64_t>(round) + 90000);
        const FinishSetting finish(rng);
        ways.Count(finish);
        const int64_t counts[] = {0, 1, 2, 3, 7, 8, 9, 64, 255, 300};
        const int64_t count = rng.Pick(counts);
        std::vector<uint32_t> stroke(static_cast<size_t>(count)), ref = MakeReference(rng, stroke.size());
        for (auto& v : stroke) v = PickStroke(rng, finish.derived);
        const std::vector<uint32_t> want = ModelPixels(finish, stroke, ref);
        // FinishRow runs on the calling thread; it is checked under both
        // vector forms all the same, since the sweep calls it from each.
        kv::FinishTables lookUp;
        for (const FinishForm& form : kFinishForms) {
            kv::AllowWideVectors(form.wide);
            const size_t offset = rng.Below(4);
            PixelBuffer pixels(stroke.size(), offset);
            kv::FinishRow(TablesFor(finish, form, &lookUp), stroke.data(), count, pixels.data(), ref.data());
            const ::testing::AssertionResult same =
                SamePixels(pixels, want, stroke, std::max<int>(1, static_cast<int>(count)));
            if (!same) {
                ADD_FAILURE() << "round " << round << ", count " << count << ", " << form.name
                              << " vectors, pixels at byte offset " << offset << ", " << finish.Describe() << ": "
                              << same.message();
                ++failures;
                break;
            }
        }
    }
    ways.ExpectEach();
}

// Every stroke value of the scale in one row, so that each edge between the
// values of the empty coverage and the others is met: under the settings'
// own curves, and under tables with a plateau of the empty coverage around
// the entry a stroke of 0 reads (levels that start below 0, or a scale
// that wraps to below 0, put that entry beyond the first, and bands of 255
// levels or more meet every value next to the plateau's ends), with the
// empty coverage at other entries besides, or falling.
TEST_F(FusedPasses, FinishRowOfEveryStrokeValueMatchesTheModel) {
    const char* const kinds[] = {"the setting's", "a plateau", "a plateau and entries apart", "falling"};
    int failures = 0;
    for (int round = 0; round < 48 && failures < 5; ++round) {
        Rng rng(static_cast<uint64_t>(round) + 92000);
        FinishSetting finish(rng);
        const int kind = round % 4;
        if (kind != 0) {
            // A band of 2^24 − k levels wraps to −256 k: the scale turns
            // negative and the values run down from the one of a stroke of
            // 0, so that the plateau's other end is met too.
            const int32_t k = 255 + static_cast<int32_t>(rng.Below(100));
            const bool down = round % 8 >= 4;
            finish.args.levelLow =
                down ? 20 + static_cast<int32_t>(rng.Below(200)) : -static_cast<int32_t>(rng.Below(60));
            finish.args.levelHigh =
                down ? finish.args.levelLow + (1 << 24) - k : 255 + static_cast<int32_t>(rng.Below(40));
            finish.args.outputGamma = 50;
            finish.Derive();
            const kv::FinishParams& f = finish.params;
            const uint32_t level0 = kv::model::ModelMapLevel(0, f.levelScale, nullptr, 1.0, f.levelBase);
            const int entry = static_cast<int>((level0 * 1023u) / 65280u);
            const int from = std::max(0, entry - static_cast<int>(rng.Below(30)));
            const int to = std::min(kv::kToneEntries - 1, entry + static_cast<int>(rng.Below(30)));
            std::vector<int32_t> table(kv::kToneEntries);
            for (int i = 0; i < kv::kToneEntries; ++i) {
                table[i] = kind == 3 ? kFull - i * 63 : i * 63;
                if (i >= from && i <= to) table[i] = 7777;
            }
            if (kind == 2)
                for (int i = 0; i < kv::kToneEntries; i += 2 + static_cast<int>(rng.Below(90))) table[i] = 7777;
            finish.UseTable(table);
        }
        std::vector<uint32_t> stroke;
        for (uint32_t v = 0; v <= kFull; ++v) stroke.push_back(v);
        for (int k = 0; k < 64; ++k) stroke.push_back(rng.U32());
        const std::vector<uint32_t> ref = MakeReference(rng, stroke.size());
        const std::vector<uint32_t> want = ModelPixels(finish, stroke, ref);
        kv::FinishTables lookUp;
        for (const FinishForm& form : kFinishForms) {
            kv::AllowWideVectors(form.wide);
            PixelBuffer pixels(stroke.size(), 0);
            kv::FinishRow(TablesFor(finish, form, &lookUp), stroke.data(), static_cast<int64_t>(stroke.size()),
                          pixels.data(), ref.data());
            const ::testing::AssertionResult same = SamePixels(pixels, want, stroke, static_cast<int>(stroke.size()));
            if (!same) {
                ADD_FAILURE() << "round " << round << ", " << form.name << " vectors, curve " << kinds[kind] << ", "
                              << finish.Describe() << ": " << same.message();
                ++failures;
                break;
            }
        }
    }
}

// Rows longer than the finishing's chunks, with strokes of any 32-bit value
// (merges of wrapped sums give such) among the usual ones, and runs of empty
// and lined pixels of every length, so that the vector form's groups of four
// pixels that are not empty start anywhere. Some rows' references are all
// opaque, whole chunks of them, and some all but one pixel anywhere in the
// row, which the chunk holding it must not take for opaque.
TEST_F(FusedPasses, FinishRowOfLongRowsMatchesTheModel) {
    const char* const alphas[] = {"mixed alpha", "opaque", "opaque but one"};
    int failures = 0;
    EmptyWays ways;
    for (int round = 0; round < 300 && failures < 5; ++round) {
        Rng rng(static_cast<uint64_t>(round) + 91000);
        const FinishSetting finish(rng);
        ways.Count(finish);
        const int64_t counts[] = {255, 256, 257, 511, 513, 1000, 1031};
        const int64_t count = rng.Pick(counts);
        std::vector<uint32_t> stroke(static_cast<size_t>(count)), ref = MakeReference(rng, stroke.size());
        const int alpha = round % 3;
        if (alpha != 0) {
            for (auto& p : ref) p |= 0xFF000000u;
            if (alpha == 2) ref[rng.Below(static_cast<uint32_t>(count))] &= 0x00FFFFFFu | (rng.Below(255) << 24);
        }
        const uint32_t emptyShare = rng.Below(5);  // in quarters
        for (auto& v : stroke) {
            if (rng.Below(4) < emptyShare) {
                v = 0;
            } else {
                v = rng.Below(6) == 0 ? rng.U32() : PickStroke(rng, finish.derived);
            }
        }
        const std::vector<uint32_t> want = ModelPixels(finish, stroke, ref);
        kv::FinishTables lookUp;
        for (const FinishForm& form : kFinishForms) {
            kv::AllowWideVectors(form.wide);
            const size_t offset = rng.Below(4);
            PixelBuffer pixels(stroke.size(), offset);
            kv::FinishRow(TablesFor(finish, form, &lookUp), stroke.data(), count, pixels.data(), ref.data());
            const ::testing::AssertionResult same = SamePixels(pixels, want, stroke, static_cast<int>(count));
            if (!same) {
                ADD_FAILURE() << "round " << round << ", count " << count << ", " << alphas[alpha] << ", " << form.name
                              << " vectors, pixels at byte offset " << offset << ", " << finish.Describe() << ": "
                              << same.message();
                ++failures;
                break;
            }
        }
    }
    ways.ExpectEach();
}

}  // namespace
