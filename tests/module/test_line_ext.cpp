// What LineExt checks before it draws, in which order, and what each outcome
// does to the stored records and the caller's pixels.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lua_state.h"
#include "module/records.h"

namespace {

using kvtest::DrawArgs;
using kvtest::LuaState;

class LineExtChecks : public ::testing::Test {
  protected:
    void SetUp() override { kv::ReleaseAfterDrawing(); }
    void TearDown() override { kv::ReleaseAfterDrawing(); }

    LuaState lua;
};

TEST_F(LineExtChecks, ArgumentsThatCannotDescribeTheImageChangeNothing) {
    // Checked before the stored records are looked at: a held reference
    // survives these refusals, unlike a too-small reference.
    std::vector<uint32_t> img(4, 0xFF808080u);
    std::vector<uint32_t> ref(4, 0xFF808080u);
    lua.SetLight("img", img.data());
    lua.SetLight("ref", ref.data());
    uint8_t* full = lua.NewFull("short", 15);
    std::memset(full, 0x5A, 15);

    const char* calls[][3] = {
        {"nil", "2", "2"},         {"{}", "2", "2"},           {"print", "2", "2"}, {"short", "2", "2"},
        {"img", "-2", "2"},        {"img", "2", "-2"},         {"img", "-2", "-2"}, {"img", "65536", "65536"},
        {"img", "32768", "32768"}, {"img", "1073741824", "1"},
    };
    for (auto& c : calls) {
        kv::ReleaseAfterDrawing();
        ASSERT_EQ(lua.Results("K.SetPublicImage(ref, 2, 2)"), 1);
        ASSERT_EQ(lua.Results("K.SetMapImage(ref, 2, 2)"), 1);
        void* publicStorage = kv::PublicImage.storage;
        void* mapStorage = kv::MapImage.storage;

        const std::string call = DrawArgs().Call(c[0], c[1], c[2]);
        EXPECT_EQ(lua.Results(call), 0) << call;
        EXPECT_EQ(kv::PublicImage.storage, publicStorage) << call;
        EXPECT_EQ(kv::PublicImage.width, 2) << call;
        EXPECT_EQ(kv::MapImage.storage, mapStorage) << call;
        EXPECT_EQ(kv::MapImage.width, 2) << call;
        EXPECT_EQ(img, std::vector<uint32_t>(4, 0xFF808080u)) << call;
        for (int i = 0; i < 15; ++i) EXPECT_EQ(full[i], 0x5A) << call;
    }
}

TEST_F(LineExtChecks, WithoutAReferenceNothingChanges) {
    std::vector<uint32_t> img(4, 0xFF808080u);
    lua.SetLight("img", img.data());
    ASSERT_EQ(lua.Results("K.SetMapImage(img, 2, 2)"), 1);
    void* mapStorage = kv::MapImage.storage;

    EXPECT_EQ(lua.Results(DrawArgs().Call("img", 2, 2)), 0);
    EXPECT_EQ(img, std::vector<uint32_t>(4, 0xFF808080u));
    EXPECT_EQ(kv::MapImage.storage, mapStorage);
    EXPECT_EQ(lua.Results("K.SetMapImage(img, 2, 2)"), 0) << "the map must still be held";
}

TEST_F(LineExtChecks, ATooSmallReferenceActsLikeAFailedPlaneRequest) {
    std::vector<uint32_t> img(9, 0xFF808080u);
    lua.SetLight("img", img.data());

    struct Case {
        const char* reference;  // SetPublicImage arguments after the pointer
        int width, height;      // of the drawing
    };
    const Case cases[] = {
        {"2, 2", 3, 3},
        {"1, 2", 2, 2},
        {"0, 480", 2, 2},  // an empty reference that still has storage
        {"5, 0", 1, 1},
    };
    for (const Case& c : cases) {
        kv::ReleaseAfterDrawing();
        img.assign(9, 0xFF808080u);
        ASSERT_EQ(lua.Results(std::string("K.SetPublicImage(img, ") + c.reference + ")"), 1);
        ASSERT_EQ(lua.Results("K.SetMapImage(img, 3, 3)"), 1);
        void* mapStorage = kv::MapImage.storage;

        EXPECT_EQ(lua.Results(DrawArgs().Call("img", c.width, c.height)), 0) << c.reference;
        EXPECT_EQ(img, std::vector<uint32_t>(9, 0xFF808080u)) << c.reference;
        EXPECT_EQ(kv::PublicImage.storage, nullptr) << c.reference;
        EXPECT_EQ(kv::PublicImage.width, 0) << c.reference;
        EXPECT_EQ(kv::MapImage.storage, mapStorage) << c.reference;
        EXPECT_EQ(lua.Results(DrawArgs().Call("img", c.width, c.height)), 0) << c.reference;
        EXPECT_EQ(lua.Results("K.SetMapImage(img, 3, 3)"), 0) << c.reference;
    }
}

TEST_F(LineExtChecks, StoredSizesAreNotComparedOnlyCounted) {
    // A 4 × 1 reference holds the four pixels a 2 × 2 drawing needs.
    std::vector<uint32_t> img(4, 0xFF808080u);
    lua.SetLight("img", img.data());
    ASSERT_EQ(lua.Results("K.SetPublicImage(img, 4, 1)"), 1);
    EXPECT_EQ(lua.Results(DrawArgs().Call("img", 2, 2)), 1);
    EXPECT_EQ(img, std::vector<uint32_t>(4, kvtest::kDefaultLineColor));
}

TEST_F(LineExtChecks, DrawingsOfNoSizeWriteNothingAndRelease) {
    std::vector<uint32_t> img(4, 0xFF808080u);
    lua.SetLight("img", img.data());
    const char* sizes[][2] = {{"0", "5"}, {"5", "0"}, {"0", "0"}};
    for (auto& s : sizes) {
        ASSERT_EQ(lua.Results("K.SetPublicImage(img, 2, 2)"), 1);
        ASSERT_EQ(lua.Results("K.SetMapImage(img, 2, 2)"), 1);
        EXPECT_EQ(lua.Results(DrawArgs().Call("img", s[0], s[1])), 1);
        EXPECT_EQ(img, std::vector<uint32_t>(4, 0xFF808080u));
        EXPECT_EQ(kv::PublicImage.storage, nullptr);
        EXPECT_EQ(kv::MapImage.storage, nullptr);
    }
    // No pixel memory is needed for them either.
    ASSERT_EQ(lua.Results("K.SetPublicImage(nil, 0, 0)"), 1);
    EXPECT_EQ(lua.Results(DrawArgs().Call("nil", 7, 0)), 1);
}

TEST_F(LineExtChecks, DrawsOnLightFullAndUnalignedMemoryAlike) {
    const uint32_t pixel = 0xFF808080u;
    const uint32_t line = kvtest::kDefaultLineColor;

    // Full userdata: the exact size is enough.
    uint8_t* full = lua.NewFull("ud", 16);
    for (int i = 0; i < 4; ++i) std::memcpy(full + 4 * i, &pixel, 4);
    ASSERT_EQ(lua.Results("K.SetPublicImage(ud, 2, 2)"), 1);
    ASSERT_EQ(lua.Results(DrawArgs().Call("ud", 2, 2)), 1);
    for (int i = 0; i < 4; ++i) {
        uint32_t v;
        std::memcpy(&v, full + 4 * i, 4);
        EXPECT_EQ(v, line);
    }

    // A light userdata at an odd address, the reference taken from it too;
    // the byte before it is never touched.
    std::vector<uint8_t> bytes(1 + 16 + 1, 0xEE);
    for (int i = 0; i < 4; ++i) std::memcpy(bytes.data() + 1 + 4 * i, &pixel, 4);
    lua.SetLight("odd", bytes.data() + 1);
    ASSERT_EQ(lua.Results("K.SetPublicImage(odd, 2, 2)"), 1);
    ASSERT_EQ(lua.Results(DrawArgs().Call("odd", 2, 2)), 1);
    EXPECT_EQ(bytes[0], 0xEE);
    EXPECT_EQ(bytes[17], 0xEE);
    for (int i = 0; i < 4; ++i) {
        uint32_t v;
        std::memcpy(&v, bytes.data() + 1 + 4 * i, 4);
        EXPECT_EQ(v, line);
    }
}

TEST_F(LineExtChecks, UnalignedImagesDrawTheSameAsAlignedOnes) {
    const int w = 24, h = 24;
    const std::vector<uint32_t> reference = kvtest::StrokeReference(w, h);
    const std::vector<uint32_t> map = kvtest::HalfBlackMap(w, h);
    const size_t bytes = reference.size() * 4;

    std::vector<uint32_t> aligned(reference.size(), 0xFFFFFFFFu);
    lua.SetLight("ref", const_cast<uint32_t*>(reference.data()));
    lua.SetLight("map", const_cast<uint32_t*>(map.data()));
    lua.SetLight("img", aligned.data());
    ASSERT_EQ(lua.Results("K.SetPublicImage(ref, 24, 24)"), 1);
    ASSERT_EQ(lua.Results("K.SetMapImage(map, 24, 24)"), 1);
    ASSERT_EQ(lua.Results(DrawArgs().Call("img", w, h)), 1);
    ASSERT_NE(aligned, std::vector<uint32_t>(reference.size(), 0xFFFFFFFFu));

    // Reference, map and image all one byte off 4-byte alignment.
    std::vector<uint8_t> oddRef(bytes + 1), oddMap(bytes + 1), oddImg(bytes + 1);
    std::memcpy(oddRef.data() + 1, reference.data(), bytes);
    std::memcpy(oddMap.data() + 1, map.data(), bytes);
    std::vector<uint32_t> white(reference.size(), 0xFFFFFFFFu);
    std::memcpy(oddImg.data() + 1, white.data(), bytes);
    lua.SetLight("ref", oddRef.data() + 1);
    lua.SetLight("map", oddMap.data() + 1);
    lua.SetLight("img", oddImg.data() + 1);
    ASSERT_EQ(lua.Results("K.SetPublicImage(ref, 24, 24)"), 1);
    ASSERT_EQ(lua.Results("K.SetMapImage(map, 24, 24)"), 1);
    ASSERT_EQ(lua.Results(DrawArgs().Call("img", w, h)), 1);

    std::vector<uint32_t> unaligned(reference.size());
    std::memcpy(unaligned.data(), oddImg.data() + 1, bytes);
    EXPECT_EQ(unaligned, aligned);
}

class MapFixture : public LineExtChecks {
  protected:
    static constexpr int kW = 24, kH = 24;

    // Draws the stroke fixture; `mapArgs` are the SetMapImage arguments, or
    // empty for no map. Both records must be empty afterwards.
    std::vector<uint32_t> Draw(const std::string& mapArgs) {
        std::vector<uint32_t> img(reference.size(), 0xFFFFFFFFu);
        lua.SetLight("ref", reference.data());
        lua.SetLight("map", map.data());
        lua.SetLight("img", img.data());
        EXPECT_EQ(lua.Results("K.SetPublicImage(ref, 24, 24)"), 1);
        if (!mapArgs.empty()) {
            EXPECT_EQ(lua.Results("K.SetMapImage(map, " + mapArgs + ")"), 1);
        }
        EXPECT_EQ(lua.Results(DrawArgs().Set(4, "5").Call("img", kW, kH)), 1);
        EXPECT_EQ(kv::PublicImage.storage, nullptr);
        EXPECT_EQ(kv::MapImage.storage, nullptr);
        EXPECT_EQ(kv::MapImage.width, 0);
        return img;
    }

    std::vector<uint32_t> reference = kvtest::StrokeReference(kW, kH);
    std::vector<uint32_t> map = kvtest::HalfBlackMap(kW, kH);
};

TEST_F(MapFixture, AMapTooSmallForTheImageIsNotApplied) {
    const std::vector<uint32_t> plain = Draw("");
    const std::vector<uint32_t> mapped = Draw("24, 24");
    ASSERT_NE(plain, mapped) << "the fixture must show the map";

    // Fewer weights than pixels: drawn as if no map were held.
    EXPECT_EQ(Draw("24, 23"), plain);
    EXPECT_EQ(Draw("23, 1"), plain);
    EXPECT_EQ(Draw("5, 0"), plain);
    // Width 0 never counts as a held map.
    EXPECT_EQ(Draw("0, 24"), plain);
    // Enough weights in another shape: applied by index.
    EXPECT_EQ(Draw("48, 12"), mapped);
}

}  // namespace
