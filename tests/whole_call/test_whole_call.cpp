// Whole LineExt calls through a real Lua state, compared bit for bit with a
// naive model of the call assembled from the stage models. This catches what
// the stage suites cannot: which radius reaches which pass, which mask bit
// enables which pass, the two curves sharing one table, the level swap and
// the choice of compositing mode.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "module/records.h"
#include "models/whole_call_model.h"

namespace {

using namespace whole_call;

TEST(WholeCall, MatchesTheModelAcrossParameters) {
    std::mt19937 rng(20261222);
    Lua lua;
    for (int round = 0; round < 600; ++round) {
        const int w = 1 + static_cast<int>(rng() % 48), h = 1 + static_cast<int>(rng() % 36);
        std::vector<uint32_t> ref, given;
        MakeImages(rng, w, h, &ref, &given);
        const bool withMap = rng() % 2 == 0;
        std::vector<uint32_t> mapPixels(ref.size());
        std::vector<int32_t> weights(ref.size());
        for (size_t i = 0; i < ref.size(); ++i) {
            mapPixels[i] = static_cast<uint32_t>(rng());
            if (rng() % 5 == 0) mapPixels[i] &= 0x00FFFFFFu;  // alpha 0 counts as white
            const uint32_t p = mapPixels[i];
            weights[i] = (p >> 24) == 0 ? 765 : static_cast<int32_t>((p & 255) + ((p >> 8) & 255) + ((p >> 16) & 255));
        }

        Call c;
        c.lineLength = rng() % 4 == 0 ? Pick(rng, {-3, 0, 1, 2}) : static_cast<int32_t>(rng() % 45);
        c.levelHigh = static_cast<int32_t>(rng() % 300) - 20;
        c.levelLow = rng() % 6 == 0 ? c.levelHigh : static_cast<int32_t>(rng() % 256);
        c.directionThreshold = Pick(rng, {-2, -1, 0, 1, 2, 4});
        // Exponent 0 and cuts at or above 255 leave no line at all: keep them rare.
        c.strengthGamma = rng() % 20 == 0 ? 0.0 : Pick(rng, {100.0, 50.0, 200.0, 150.0, 37.5});
        c.lineCut = rng() % 10 == 0 ? Pick(rng, {255, 300}) : Pick(rng, {0, 40, 128, 200});
        c.solidColor = rng() % 2 == 0;
        c.imageColorMix = Pick(rng, {-20.0, 0.0, 37.0, 100.0, 150.0});
        c.backgroundTransparency = Pick(rng, {-10.0, 0.0, 25.0, 100.0, 120.0});
        c.lineColor = Pick<int64_t>(rng, {0x000000, 0x203040, 0xFF112233, -1, 0x12345678});
        c.backgroundColor = Pick<int64_t>(rng, {0xFFFFFF, 0xF0E0D0, 0x7F000000, 0});
        c.mergeMode = Pick(rng, {0, 1, 2, -1});
        c.outputGamma = Pick(rng, {100.0, 200.0, 50.0, 1.0, 0.0, 150.0});
        c.directionMask = Pick(rng, {255.0, 1.0, 2.0, 4.0, 8.0, 16.0, 32.0, 64.0, 128.0, 0.0, -1.0, 255.9, 252.0,
                                     static_cast<double>(rng() % 256)});

        const std::vector<uint32_t> expected = ModelDrawing(ref, given, withMap ? &weights : nullptr, w, h, c);

        std::vector<uint32_t> pixels = given;
        ASSERT_EQ(lua.Invoke("SetPublicImage", static_cast<void*>(ref.data()), double(w), double(h)), 1);
        if (withMap) {
            ASSERT_EQ(lua.Invoke("SetMapImage", static_cast<void*>(mapPixels.data()), double(w), double(h)), 1);
        }
        ASSERT_EQ(
            lua.Invoke("LineExt", static_cast<void*>(pixels.data()), double(w), double(h), double(c.lineLength),
                       double(c.levelHigh), double(c.levelLow), double(c.directionThreshold), c.strengthGamma,
                       double(c.lineCut), c.solidColor, c.imageColorMix, c.backgroundTransparency, double(c.lineColor),
                       double(c.backgroundColor), double(c.mergeMode), c.outputGamma, c.directionMask),
            1);
        for (size_t i = 0; i < pixels.size(); ++i) {
            ASSERT_EQ(pixels[i], expected[i])
                << "round " << round << ", " << w << "x" << h << ", pixel " << i << ", map " << withMap
                << ", lineLength " << c.lineLength << ", mask " << c.directionMask << ", solid " << c.solidColor;
        }
        ASSERT_EQ(kv::PublicImage.storage, nullptr);
        ASSERT_EQ(kv::MapImage.storage, nullptr);
    }
}

}  // namespace
