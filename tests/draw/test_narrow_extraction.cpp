// Line codes of images a few pixels wide, where every tile holds whole rows of
// the image, checked against the naive model (kv::model::Strength, Scores and
// Choose) on every width either side of the narrow path's limit and heights
// either side of the 32-row bands (256-row bands below eight pixels across),
// under every thread count and vector form.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/line_code.h"
#include "extract/extract.h"
#include "models/extract_model.h"
#include "run_configs.h"

namespace {

using runs::Rng;

// Dark strokes over a gradient, with noise so that every direction wins
// somewhere, and some reference pixels of alpha 0 and some black given pixels.
void MakeImages(Rng& rng, int w, int h, std::vector<uint32_t>* ref, std::vector<uint32_t>* given) {
    const size_t n = static_cast<size_t>(w) * h;
    ref->resize(n);
    given->resize(n);
    for (size_t i = 0; i < n; ++i) {
        const uint32_t g = 120 + rng.Below(100), r = rng.Below(4) == 0 ? rng.Below(90) : g - rng.Below(30);
        (*given)[i] = (rng.Below(256) << 24) | (g << 16) | (g << 8) | g;
        (*ref)[i] = 0xFF000000u | (r << 16) | (r * 9 / 10 << 8) | (r * 8 / 10);
        if (rng.Below(16) == 0) (*ref)[i] &= 0x00FFFFFFu;
        if (rng.Below(20) == 0) (*given)[i] &= 0xFF000000u;
    }
}

TEST(NarrowExtraction, CodesMatchTheModelOnEveryNarrowWidth) {
    const int heights[] = {1, 2, 3, 5, 31, 32, 33, 64, 65, 97, 255, 256, 257, 515};
    const double exponents[] = {1.0, 0.5, 2.0};
    int failures = 0;
    uint64_t round = 0;
    for (int w = 1; w <= 34 && failures < 5; ++w) {
        for (int h : heights) {
            Rng rng(++round);
            std::vector<uint32_t> ref, given;
            MakeImages(rng, w, h, &ref, &given);
            const double e = rng.Pick(exponents);
            const std::vector<int32_t> table = kv::model::ToneTable(e);
            const int32_t cuts[] = {65280, 40000 + static_cast<int32_t>(rng.Below(25000)), 0};
            const int32_t cut = rng.Pick(cuts);
            const uint32_t masks[] = {255u, rng.Below(256), 1u << rng.Below(8)};
            const uint32_t mask = rng.Pick(masks);
            const int32_t thresholds[] = {0, -1, static_cast<int32_t>(rng.Below(20000)) - 5000};
            const int32_t threshold = rng.Pick(thresholds);

            const size_t n = ref.size();
            std::vector<uint32_t> strength(n), expected(n);
            for (size_t i = 0; i < n; ++i) strength[i] = kv::model::Strength(given[i], ref[i], cut, e, table);
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    int32_t score[8];
                    kv::model::Scores(strength, w, h, x, y, score);
                    const size_t i = static_cast<size_t>(y) * w + x;
                    expected[i] = kv::LineCode(kv::model::Choose(score, mask, threshold), strength[i]);
                }
            }
            for (const runs::Config& config : runs::kConfigs) {
                runs::Apply(config);
                // One spare cell either side: a write outside the plane shows.
                std::vector<uint32_t> codes(n + 2, 0xA5A5A5A5u);
                kv::ExtractLines(codes.data() + 1, table.data(), cut, e, mask, threshold, w, h,
                                 reinterpret_cast<const uint8_t*>(given.data()), ref.data());
                const std::string where = std::to_string(w) + "x" + std::to_string(h) + ", " + ConfigName(config);
                EXPECT_EQ(codes[0], 0xA5A5A5A5u) << where;
                EXPECT_EQ(codes[n + 1], 0xA5A5A5A5u) << where;
                for (size_t i = 0; i < n; ++i) {
                    if (codes[i + 1] != expected[i]) {
                        ADD_FAILURE() << where << ": pixel " << i << " got " << runs::Hex(codes[i + 1]) << ", expected "
                                      << runs::Hex(expected[i]);
                        ++failures;
                        break;
                    }
                }
            }
        }
    }
    runs::Apply(runs::kConfigs[0]);
}

}  // namespace
