// The fused extraction (ExtractLines) against the naive model: every pixel's
// line code is its model strength and the direction its 5 × 5 window of model
// strengths chose, whatever the thread count and the vector form.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/cpu.h"
#include "base/line_code.h"
#include "run_configs.h"
#include "extract/extract.h"
#include "extract/strength_lanes.h"
#include "models/extract_model.h"

namespace {

using runs::Apply;
using runs::Config;
using runs::ConfigName;
using runs::Hex;
using runs::kConfigs;
using runs::Rng;

// Every test here changes the thread count and the vector form; both go back
// to what they were however the test ends.
class FusedExtraction : public ::testing::Test {
  protected:
    void TearDown() override {
        omp_set_num_threads(savedThreads_);
        kv::AllowWideVectors(true);
    }
    const int savedThreads_ = omp_get_max_threads();
};

uint32_t Px(uint32_t b, uint32_t g, uint32_t r, uint32_t a) { return b | g << 8 | r << 16 | a << 24; }

// The given image as the caller's bytes (blue, green, red, alpha), `offset`
// bytes into the buffer, so that the stage reads it unaligned.
std::vector<uint8_t> AsBytes(const std::vector<uint32_t>& px, size_t offset) {
    std::vector<uint8_t> out(offset + 4 * px.size() + 4, 0x5A);
    for (size_t i = 0; i < px.size(); ++i)
        for (int k = 0; k < 4; ++k) out[offset + 4 * i + k] = static_cast<uint8_t>(px[i] >> (8 * k));
    return out;
}

// The codes plane with guard cells on both sides, to catch writes beyond the image.
class GuardedCodes {
  public:
    static constexpr size_t kGuard = 32;
    static constexpr uint32_t kCanary = 0xC0DEFEEDu;  // direction 0xDE: no code looks like it
    explicit GuardedCodes(size_t n) : cells_(n + 2 * kGuard, kCanary), n_(n) {}
    uint32_t* data() { return cells_.data() + kGuard; }
    uint32_t operator[](size_t i) const { return cells_[kGuard + i]; }
    bool GuardsIntact() const {
        for (size_t i = 0; i < kGuard; ++i)
            if (cells_[i] != kCanary || cells_[kGuard + n_ + i] != kCanary) return false;
        return true;
    }

  private:
    std::vector<uint32_t> cells_;
    size_t n_;
};

enum class Picture { kNoise, kStrokes, kFlat, kFewLevels };
const char* PictureName(Picture p) {
    switch (p) {
        case Picture::kNoise:
            return "noise";
        case Picture::kStrokes:
            return "strokes";
        case Picture::kFlat:
            return "flat";
        default:
            return "few levels";
    }
}

// A reference and a given image of one kind. Every kind gets some reference
// pixels of alpha 0 (strength 0 whatever the colours) and some black given
// pixels (the full-scale ratio), except that the flat kind keeps one pixel
// everywhere so that every window scores alike.
void MakeImages(Rng& rng, Picture kind, int w, int h, std::vector<uint32_t>* ref, std::vector<uint32_t>* given) {
    const size_t n = static_cast<size_t>(w) * h;
    ref->assign(n, 0);
    given->assign(n, 0);
    switch (kind) {
        case Picture::kNoise:
            for (size_t i = 0; i < n; ++i) {
                (*ref)[i] = rng.U32();
                (*given)[i] = rng.U32();
            }
            break;
        case Picture::kFlat: {
            const uint32_t r = rng.U32() | 0x01000000u, g = rng.U32();
            for (size_t i = 0; i < n; ++i) (*ref)[i] = r, (*given)[i] = g;
            return;
        }
        case Picture::kFewLevels: {
            // A white given image over black, grey or white: strengths 0, about half, full.
            const uint32_t levels[] = {Px(0, 0, 0, 255), Px(128, 128, 128, 255), Px(255, 255, 255, 255)};
            for (size_t i = 0; i < n; ++i) {
                (*ref)[i] = rng.Pick(levels);
                (*given)[i] = Px(255, 255, 255, rng.Below(256));
            }
            break;
        }
        case Picture::kStrokes: {
            // Dark strokes of every direction over a soft gradient; the given
            // image is the gradient alone, as a blurred copy would nearly be.
            std::vector<int> grey(n);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    grey[static_cast<size_t>(y) * w + x] = 160 + (x * 50) / w + (y * 40) / h + rng.Below(8);
            for (size_t i = 0; i < n; ++i) {
                const uint32_t g = static_cast<uint32_t>(grey[i]);
                (*given)[i] = Px(g, g, g, rng.Below(256));
            }
            static const int steps[8][2] = {{0, 1}, {1, 0}, {1, 1}, {-1, 1}, {2, 1}, {1, 2}, {-1, 2}, {-2, 1}};
            const int strokes = 2 + static_cast<int>(rng.Below(4 + static_cast<uint32_t>(n / 200)));
            for (int s = 0; s < strokes; ++s) {
                const int* step = steps[rng.Below(8)];
                int x = static_cast<int>(rng.Below(static_cast<uint32_t>(w)));
                int y = static_cast<int>(rng.Below(static_cast<uint32_t>(h)));
                const int dark = static_cast<int>(rng.Below(120));
                for (int k = 0; k < 60 && x >= 0 && x < w && y >= 0 && y < h; ++k, x += step[0], y += step[1])
                    grey[static_cast<size_t>(y) * w + x] = dark;
            }
            for (size_t i = 0; i < n; ++i) {
                const uint32_t g = static_cast<uint32_t>(grey[i]);
                (*ref)[i] = Px(g * 8 / 10, g * 9 / 10, g, 255);
            }
            break;
        }
    }
    for (size_t i = 0; i < n; ++i) {
        if (rng.Below(16) == 0) (*ref)[i] &= 0x00FFFFFFu;
        if (rng.Below(20) == 0) (*given)[i] &= 0xFF000000u;
    }
}

// The expected codes from the model: strengths pixel by pixel, then each
// pixel's eight window scores and the direction they choose.
struct ModelScores {
    std::vector<uint32_t> strength;
    std::vector<int32_t> scores;  // eight per pixel
};

ModelScores ScoreWithModel(const std::vector<uint32_t>& ref, const std::vector<uint32_t>& given, int w, int h,
                           int32_t cut, double e, const std::vector<int32_t>& table) {
    const size_t n = ref.size();
    ModelScores m;
    m.strength.resize(n);
    for (size_t i = 0; i < n; ++i) m.strength[i] = kv::model::Strength(given[i], ref[i], cut, e, table);
    m.scores.resize(8 * n);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            kv::model::Scores(m.strength, w, h, x, y, &m.scores[8 * (static_cast<size_t>(y) * w + x)]);
    return m;
}

std::vector<uint32_t> ExpectedCodes(const ModelScores& m, uint32_t mask, int32_t threshold) {
    std::vector<uint32_t> codes(m.strength.size());
    for (size_t i = 0; i < codes.size(); ++i)
        codes[i] = kv::LineCode(kv::model::Choose(&m.scores[8 * i], mask, threshold), m.strength[i]);
    return codes;
}

struct Shape {
    int w, h;
};

// Rows are cut into chunks of 256 pixels and the image into bands of 32
// rows, so widths and heights around those sizes meet every way a chunk or a
// band can end; single rows and columns clamp the window on both sides.
std::vector<Shape> ExtractionShapes() {
    std::vector<Shape> shapes = {{1, 1}, {2, 2}, {3, 3}, {5, 4}};
    for (int n : {2, 3, 5, 31, 33, 257, 513, 700}) {
        shapes.push_back({1, n});
        shapes.push_back({n, 1});
    }
    Rng rng(2718);
    for (int w : {254, 255, 256, 257, 258, 510, 511, 512, 513, 514})
        shapes.push_back({w, 1 + static_cast<int>(rng.Below(7))});
    for (int h : {30, 31, 32, 33, 34, 62, 63, 64, 65, 66}) shapes.push_back({1 + static_cast<int>(rng.Below(40)), h});
    for (Shape s : {Shape{256, 32}, Shape{257, 33}, Shape{255, 31}, Shape{513, 65}, Shape{511, 63}, Shape{258, 66}})
        shapes.push_back(s);
    for (int k = 0; k < 12; ++k)
        shapes.push_back({1 + static_cast<int>(rng.Below(90)), 1 + static_cast<int>(rng.Below(70))});
    return shapes;
}

// Runs ExtractLines under every configuration and compares each pixel's code.
// Returns false after the first reported mismatch.
bool RunAndCompare(const std::vector<uint32_t>& expected, const std::vector<uint32_t>& ref,
                   const std::vector<uint32_t>& given, const std::vector<int32_t>& table, int32_t cut, double e,
                   uint32_t mask, int32_t threshold, Shape s, const std::string& what) {
    const size_t n = expected.size();
    for (size_t c = 0; c < std::size(kConfigs); ++c) {
        const Config& config = kConfigs[c];
        // Each configuration reads the given pixels at another byte offset.
        const size_t offset = c % 4;
        const std::vector<uint8_t> bytes = AsBytes(given, offset);
        Apply(config);
        GuardedCodes codes(n);
        kv::ExtractLines(codes.data(), table.data(), cut, e, mask, threshold, s.w, s.h, bytes.data() + offset,
                         ref.data());
        const std::string where =
            what + ", " + ConfigName(config) + ", pixels at byte offset " + std::to_string(offset);
        if (!codes.GuardsIntact()) {
            ADD_FAILURE() << where << ": a write landed outside the codes plane";
            return false;
        }
        for (size_t i = 0; i < n; ++i) {
            if (codes[i] != expected[i]) {
                ADD_FAILURE() << where << ": pixel " << i << " (x " << i % s.w << ", y " << i / s.w << ") got "
                              << Hex(codes[i]) << ", expected " << Hex(expected[i]);
                return false;
            }
        }
    }
    return true;
}

}  // namespace

namespace {

TEST_F(FusedExtraction, CodesMatchTheModel) {
    const Picture pictures[] = {Picture::kStrokes, Picture::kStrokes, Picture::kNoise, Picture::kFewLevels,
                                Picture::kFlat};
    const double exponents[] = {1.0, 1.0,  1.0, 0.5,  2.0,
                                1.7, 3.25, 0.0, -1.0, std::numeric_limits<double>::quiet_NaN()};
    int failures = 0;
    uint64_t round = 0;
    for (Shape s : ExtractionShapes()) {
        for (int pass = 0; pass < 2; ++pass, ++round) {
            Rng rng(round + 1);
            const Picture picture = rng.Pick(pictures);
            std::vector<uint32_t> ref, given;
            MakeImages(rng, picture, s.w, s.h, &ref, &given);

            const double e = rng.Pick(exponents);
            // Cut levels as lineCut 0..300 gives them, and the extremes.
            const int32_t cuts[] = {65280,
                                    65280,
                                    (255 - static_cast<int32_t>(rng.Below(301))) * 256,
                                    65279,
                                    0,
                                    -1,
                                    -256,
                                    std::numeric_limits<int32_t>::min(),
                                    std::numeric_limits<int32_t>::max(),
                                    rng.I32()};
            const int32_t cut = rng.Pick(cuts);
            // With an exponent of exactly 1 no table may be read: one that
            // would give away any read goes in instead.
            const std::vector<int32_t> table =
                e == 1.0 ? std::vector<int32_t>(kv::kToneEntries, -777) : kv::model::ToneTable(e);
            const ModelScores model = ScoreWithModel(ref, given, s.w, s.h, cut, e, kv::model::ToneTable(e));

            for (int run = 0; run < 3; ++run) {
                // Thresholds as directionThreshold gives them, the extremes,
                // and exactly at a real score (±1), where the strict test matters.
                const size_t at = 8 * rng.Below(static_cast<uint32_t>(ref.size())) + rng.Below(8);
                const int32_t atScore = model.scores[at];
                const int32_t thresholds[] = {-1,
                                              0,
                                              1,
                                              (static_cast<int32_t>(rng.Below(60)) - 10) * 10000 / 9,
                                              static_cast<int32_t>(rng.Below(3000001)) - 1500000,
                                              static_cast<int32_t>(rng.Below(4001)) - 2000,
                                              atScore,
                                              atScore - 1,
                                              atScore + 1,
                                              std::numeric_limits<int32_t>::min(),
                                              std::numeric_limits<int32_t>::max()};
                const int32_t threshold = rng.Pick(thresholds);
                const uint32_t masks[] = {255u,           255u,      0u,          1u << rng.Below(8),
                                          rng.Below(256), rng.U32(), 0xFFFFFF00u, 0xFFFFFF00u | rng.Below(256)};
                const uint32_t mask = rng.Pick(masks);

                std::ostringstream what;
                what << "round " << round << ", shape " << s.w << "x" << s.h << ", " << PictureName(picture) << ", e "
                     << e << ", cut " << cut << ", mask " << Hex(mask) << ", threshold " << threshold;
                if (!RunAndCompare(ExpectedCodes(model, mask, threshold), ref, given, table, cut, e, mask, threshold, s,
                                   what.str()) &&
                    ++failures >= 5)
                    return;
            }
        }
    }
}

// No rows or no columns: nothing is written, whatever the configuration.
TEST_F(FusedExtraction, EmptyOrNegativeSizeWritesNothing) {
    const std::vector<uint32_t> ref(16, Px(10, 10, 10, 255)), given(16, Px(200, 200, 200, 255));
    const std::vector<uint8_t> bytes = AsBytes(given, 1);
    const std::vector<int32_t> table = kv::model::ToneTable(2.0);
    const std::pair<int, int> sizes[] = {{4, 0}, {0, 4}, {0, 0}, {-1, -1}, {4, -3}, {-3, 4}};  // width, height
    for (const Config& config : kConfigs) {
        Apply(config);
        for (const auto& size : sizes) {
            for (double e : {1.0, 2.0}) {
                GuardedCodes codes(16);
                kv::ExtractLines(codes.data(), table.data(), 65280, e, 255, -1, size.first, size.second,
                                 bytes.data() + 1, ref.data());
                bool untouched = codes.GuardsIntact();
                for (size_t i = 0; i < 16; ++i) untouched = untouched && codes[i] == GuardedCodes::kCanary;
                EXPECT_TRUE(untouched) << "width " << size.first << ", height " << size.second << ", e " << e << ", "
                                       << ConfigName(config);
            }
        }
    }
}

#if KV_X86
__attribute__((target("avx2"))) void QuotientsOf(const uint32_t* num, uint32_t den, uint32_t* out) {
    const __m256i q = kv::QuotientEight(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(num)),
                                        _mm256_set1_epi32(static_cast<int>(den)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), q);
}

// The single-precision quotient against the truncated one over its whole
// range: for every divisor, the numerators at which the quotient steps up
// (n × den gives n, the one before it n − 1) and the range's last. The
// rounded quotient never falls as the numerator grows, so between two steps
// it can only be what it is at both ends.
TEST(StrengthLanes, QuotientIsTheTruncatedOneOverItsWholeRange) {
    if (!kv::UseWideVectors()) GTEST_SKIP() << "no AVX2 here";
    constexpr uint32_t kTop = (1u << 24) - 1;
    for (uint32_t den = 1; den < (1u << 16); ++den) {
        uint32_t num[8], want[8], got[8];
        int lanes = 0;
        auto check = [&](uint32_t n, uint32_t q) {
            num[lanes] = n;
            want[lanes++] = q;
            if (lanes < 8) return true;
            lanes = 0;
            QuotientsOf(num, den, got);
            for (int j = 0; j < 8; ++j) {
                if (got[j] != want[j]) {
                    ADD_FAILURE() << num[j] << " / " << den << " gave " << got[j] << ", not " << want[j];
                    return false;
                }
            }
            return true;
        };
        bool ok = check(0, 0) && check(kTop, kTop / den);
        for (uint32_t n = 1; ok && n <= kTop / den; ++n) ok = check(n * den, n) && check(n * den - 1, n - 1);
        while (ok && lanes != 0) ok = check(kTop, kTop / den);  // the last few lanes
        if (!ok) return;
    }
}

__attribute__((target("avx2"))) void StrengthIndicesOf(const uint32_t* ref, const uint32_t* given, int32_t cut,
                                                       uint32_t* out) {
    const __m256i index =
        kv::StrengthIndexEight(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(ref)),
                               _mm256_loadu_si256(reinterpret_cast<const __m256i*>(given)), _mm256_set1_epi32(cut));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), index);
}

// Every ratio LuminanceRatio gives is a multiple of 255, and the vector index
// is that multiple, or 257 for a transparent reference: on black, white and
// transparent pixels, pixels of one bright channel, and random ones, under
// the cut levels lineCut gives and the extremes.
TEST(StrengthLanes, IndexIsTheRatioOver255) {
    if (!kv::UseWideVectors()) GTEST_SKIP() << "no AVX2 here";
    std::vector<uint32_t> pixels = {Px(0, 0, 0, 255),       Px(0, 0, 0, 0),         Px(255, 255, 255, 255),
                                    Px(255, 255, 255, 0),   Px(1, 0, 0, 255),       Px(0, 0, 1, 255),
                                    Px(255, 0, 0, 255),     Px(0, 255, 0, 255),     Px(0, 0, 255, 1),
                                    Px(128, 128, 128, 128), Px(254, 255, 255, 255), Px(0, 1, 0, 255)};
    Rng rng(258);
    while (pixels.size() < 64) pixels.push_back(rng.U32());
    const int32_t cuts[] = {65280,
                            65279,
                            0,
                            -1,
                            255 * 256,
                            225 * 256,
                            128 * 256,
                            std::numeric_limits<int32_t>::min(),
                            std::numeric_limits<int32_t>::max()};
    for (int32_t cut : cuts) {
        for (uint32_t r : pixels) {
            for (size_t g0 = 0; g0 < pixels.size(); g0 += 8) {
                const uint32_t ref[8] = {r, r, r, r, r, r, r, r};
                uint32_t got[8];
                StrengthIndicesOf(ref, pixels.data() + g0, cut, got);
                for (int j = 0; j < 8; ++j) {
                    const int32_t ratio = kv::LuminanceRatio(r, pixels[g0 + j], cut);
                    ASSERT_EQ(ratio % 255, 0) << Hex(r) << " over " << Hex(pixels[g0 + j]);
                    const uint32_t want = (r >> 24) == 0 ? 257u : static_cast<uint32_t>(ratio / 255);
                    ASSERT_EQ(got[j], want)
                        << "reference " << Hex(r) << ", given " << Hex(pixels[g0 + j]) << ", cut " << cut;
                }
            }
        }
    }
}
#endif

// What a direction plane holds where a code stands, for every code of a
// strength and a direction the extraction can write (and every other below
// 2^24): the strength where the code's direction is the plane's, 0 elsewhere.
TEST(LineCodes, DirectionValueIsTheStrengthOnItsOwnPlaneOnly) {
    for (uint32_t d = 0; d <= kv::kNoDirection; ++d) {
        for (uint32_t code = 0; code < (1u << 24); ++code) {
            const uint32_t want = (code >> 16) == d ? (code & 0xFFFFu) : 0u;
            ASSERT_EQ(kv::DirectionValue(code, d), want) << "code " << Hex(code) << ", direction " << d;
        }
    }
    EXPECT_EQ(kv::DirectionValue(kv::LineCode(5, 65280), 5), 65280u);
    EXPECT_EQ(kv::DirectionValue(kv::LineCode(-1, 65280), 0), 0u);
    EXPECT_EQ(kv::DirectionValue(kv::kNoLineCode, kv::kNoDirection), 0u);
}

}  // namespace
