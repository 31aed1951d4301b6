// The stored reference and map images: what the setters accept, what they
// store, and when the records are released.
#include <gtest/gtest.h>
#include <malloc.h>
#include <omp.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lua_state.h"
#include "module/line_ext.h"
#include "module/lua_args.h"
#include "base/blocks.h"
#include "base/cpu.h"
#include "module/records.h"

namespace {

using kvtest::DrawArgs;
using kvtest::LuaState;

// Sets the thread count of the parallel loops for one scope.
class Threads {
  public:
    explicit Threads(int n) : saved_(omp_get_max_threads()) { omp_set_num_threads(n); }
    ~Threads() { omp_set_num_threads(saved_); }

  private:
    int saved_;
};

class Records : public ::testing::Test {
  protected:
    void SetUp() override { kv::ReleaseAfterDrawing(); }
    void TearDown() override { kv::ReleaseAfterDrawing(); }

    std::vector<uint32_t> StoredPublic() const {
        const uint32_t* p = static_cast<const uint32_t*>(kv::PublicImage.storage);
        return std::vector<uint32_t>(p, p + kv::RecordCount(kv::PublicImage));
    }
    std::vector<int32_t> StoredWeights() const {
        const int32_t* p = static_cast<const int32_t*>(kv::MapImage.storage);
        return std::vector<int32_t>(p, p + kv::RecordCount(kv::MapImage));
    }

    LuaState lua;
};

TEST_F(Records, ReferenceIsAnIndependentCopyAndASecondSetIsRefused) {
    std::vector<uint32_t> first = {0x11223344u, 0x55667788u, 0x99AABBCCu, 0xDDEEFF00u, 1u, 2u};
    std::vector<uint32_t> second(6, 0xFFFFFFFFu);
    lua.SetLight("a", first.data());
    lua.SetLight("b", second.data());

    ASSERT_EQ(lua.Results("K.SetPublicImage(a, 3, 2)"), 1);
    EXPECT_EQ(kv::PublicImage.width, 3);
    EXPECT_EQ(kv::PublicImage.height, 2);
    const std::vector<uint32_t> original = first;
    EXPECT_EQ(StoredPublic(), original);

    first.assign(6, 0u);  // the caller's pixels change; the copy does not
    EXPECT_EQ(lua.Results("K.SetPublicImage(b, 3, 2)"), 0);
    EXPECT_EQ(lua.Results("K.SetPublicImage(b, 1, 1)"), 0);
    EXPECT_EQ(StoredPublic(), original);
    EXPECT_EQ(kv::PublicImage.width, 3);
}

TEST_F(Records, MapWeightsAreTheColourSumOrWhiteWhereTransparent) {
    struct Case {
        uint32_t pixel;  // 0xAARRGGBB
        int32_t weight;
    };
    const Case cases[] = {
        {0xFFFFFFFFu, 765}, {0xFF000000u, 0},   {0x011E140Au, 60},  // B 10, G 20, R 30, A 1
        {0x00000000u, 765}, {0x00FFFFFFu, 765}, {0x00123456u, 765},
        {0x80010203u, 6},   {0xFF0000FFu, 255}, {0x01FF0000u, 255},
    };
    std::vector<uint32_t> px;
    for (const Case& c : cases) px.push_back(c.pixel);
    lua.SetLight("map", px.data());
    ASSERT_EQ(lua.Results("K.SetMapImage(map, " + std::to_string(px.size()) + ", 1)"), 1);
    std::vector<int32_t> weights = StoredWeights();
    ASSERT_EQ(weights.size(), px.size());
    for (size_t i = 0; i < px.size(); ++i) EXPECT_EQ(weights[i], cases[i].weight) << std::hex << cases[i].pixel;
}

TEST_F(Records, MapWeightsDoNotDependOnTheThreadCountOrTheVectorForm) {
    const int w = 257, h = 129;  // slices of the loop and groups of eight with a tail
    std::mt19937 rng(7);
    std::vector<uint32_t> px(static_cast<size_t>(w) * h);
    for (uint32_t& p : px) {
        p = rng();
        if (rng() % 4 == 0) p &= 0x00FFFFFFu;  // plenty of transparent pixels
        if (rng() % 8 == 0) p |= 0x00FFFFFFu;  // and the largest sums
    }
    std::vector<int32_t> expected(px.size());
    for (size_t i = 0; i < px.size(); ++i) {
        uint32_t p = px[i];
        expected[i] = (p >> 24) == 0 ? 765 : static_cast<int32_t>((p & 255) + ((p >> 8) & 255) + ((p >> 16) & 255));
    }
    // Read from an odd address as well: the caller's memory need not be aligned.
    std::vector<uint8_t> shifted(px.size() * 4 + 1);
    std::memcpy(shifted.data() + 1, px.data(), px.size() * 4);
    lua.SetLight("map", px.data());
    lua.SetLight("odd", shifted.data() + 1);
    for (bool wide : {true, false}) {
        kv::AllowWideVectors(wide);
        for (int threads : {1, 3, 8}) {
            for (const char* source : {"map", "odd"}) {
                Threads scope(threads);
                kv::ReleaseAfterDrawing();
                ASSERT_EQ(lua.Results(std::string("K.SetMapImage(") + source + ", 257, 129)"), 1);
                EXPECT_EQ(StoredWeights(), expected) << threads << " threads, wide " << wide << ", " << source;
            }
        }
    }
    kv::AllowWideVectors(true);
}

TEST_F(Records, LightAndFullUserdataAndUnalignedPointersAllWork) {
    const uint32_t pixels[4] = {0xFF0A141Eu, 0x00FFFFFFu, 0xFF000000u, 0x12345678u};
    const std::vector<int32_t> weights = {60, 765, 0, 0x34 + 0x56 + 0x78};

    uint8_t* full = lua.NewFull("ud", sizeof pixels);
    std::memcpy(full, pixels, sizeof pixels);
    std::vector<uint8_t> bytes(sizeof pixels + 1);
    std::memcpy(bytes.data() + 1, pixels, sizeof pixels);
    lua.SetLight("odd", bytes.data() + 1);

    for (const char* source : {"ud", "odd"}) {
        kv::ReleaseAfterDrawing();
        ASSERT_EQ(lua.Results(std::string("K.SetPublicImage(") + source + ", 2, 2)"), 1) << source;
        ASSERT_EQ(lua.Results(std::string("K.SetMapImage(") + source + ", 4, 1)"), 1) << source;
        EXPECT_EQ(StoredPublic(), std::vector<uint32_t>(pixels, pixels + 4)) << source;
        EXPECT_EQ(StoredWeights(), weights) << source;
    }
}

TEST_F(Records, SettersRefuseMemoryThatCannotHoldTheImageAndStoreNothing) {
    std::vector<uint32_t> img(4, 0xFF808080u);
    lua.SetLight("img", img.data());
    lua.NewFull("short", 15);  // one byte short of 2 × 2 pixels
    lua.NewFull("exact", 16);

    struct Case {
        const char* args;
        bool accepted;
    };
    const Case cases[] = {
        {"nil, 2, 2", false},
        {"{}, 2, 2", false},
        {"short, 2, 2", false},
        {"short, 4, 1", false},
        {"exact, 2, 2", true},
        {"short, 3, 1", true},  // 12 bytes fit in 15
        {"img, -2, 2", false},
        {"img, 2, -2", false},
        {"img, -2, -2", false},  // the product alone would look fine
        {"nil, -1, 0", false},
        {"nil, 0, -1", false},
        // Byte counts beyond 32 bits, some of which wrap to small or zero
        // 32-bit counts; a light userdata is never measured, so only the
        // size check stands between these and a truncated block.
        {"img, 32768, 32768", false},
        {"img, 65536, 65536", false},
        {"img, 65536, 16385", false},
        {"img, 1073741824, 1", false},
        {"img, 2147483647, 2147483647", false},
        // Zero pixels need no memory at all.
        {"nil, 0, 0", true},
        {"nil, 5, 0", true},
        {"nil, 0, 480", true},
        {"nil, 2147483647, 0", true},
    };
    for (const char* setter : {"SetPublicImage", "SetMapImage"}) {
        for (const Case& c : cases) {
            kv::ReleaseAfterDrawing();
            const kv::StoredRecord& record = std::string(setter) == "SetPublicImage" ? kv::PublicImage : kv::MapImage;
            int n = lua.Results(std::string("K.") + setter + "(" + c.args + ")");
            EXPECT_EQ(n, c.accepted ? 1 : 0) << setter << "(" << c.args << ")";
            EXPECT_EQ(record.storage != nullptr, c.accepted) << setter << "(" << c.args << ")";
            if (!c.accepted) {
                EXPECT_EQ(record.width, 0) << setter << "(" << c.args << ")";
                EXPECT_EQ(record.height, 0) << setter << "(" << c.args << ")";
            }
        }
    }
}

TEST_F(Records, ByteCountOfAnImage) {
    struct Case {
        int32_t width, height;
        bool fits;
        uint32_t bytes;
    };
    const Case cases[] = {
        {0, 0, true, 0u},
        {640, 480, true, 1228800u},
        {2147483647, 0, true, 0u},
        {1073741823, 1, true, 4294967292u},
        {32767, 32768, true, 4294836224u},
        {1073741824, 1, false, 0u},
        {32768, 32768, false, 0u},
        {65536, 65536, false, 0u},
        {2147483647, 2147483647, false, 0u},
        {-1, 0, false, 0u},
        {0, -1, false, 0u},
        {-2, -2, false, 0u},
        {INT32_MIN, -1, false, 0u},
    };
    for (const Case& c : cases) {
        uint32_t bytes = 12345u;
        EXPECT_EQ(kv::ImageBytes(c.width, c.height, &bytes), c.fits) << c.width << " x " << c.height;
        if (c.fits) {
            EXPECT_EQ(bytes, c.bytes) << c.width << " x " << c.height;
        }
    }
}

// A block is refused or holds every byte asked for. Sizes near 4 GiB are
// rounded up to whole huge pages, which must not wrap where size_t has 32
// bits: there such a block cannot be had at all.
TEST_F(Records, ABlockIsRefusedOrHoldsEveryByteAskedFor) {
    const uint32_t huge = 2u << 20;
    for (uint32_t bytes :
         {0u, 1u, 4096u, huge - 1, huge, huge + 1, 3 * huge + 5, 0xFFE00000u, 0xFFE00001u, 0xFFFFFFFFu}) {
        void* block = kv::ObtainBlock(bytes);
        if (bytes <= 3 * huge + 5) {
            ASSERT_NE(block, nullptr) << bytes;
        }
        if (block != nullptr) {
            EXPECT_GE(malloc_usable_size(block), bytes) << bytes;
        }
        std::free(block);
    }
}

TEST_F(Records, OnlyANonZeroWidthBlocksTheSetters) {
    for (const char* setter : {"SetPublicImage", "SetMapImage"}) {
        const std::string call = std::string("K.") + setter;
        kv::ReleaseAfterDrawing();
        // Width 0: an empty record that blocks nothing.
        EXPECT_EQ(lua.Results(call + "(nil, 0, 480)"), 1) << setter;
        EXPECT_EQ(lua.Results(call + "(nil, 0, 480)"), 1) << setter;
        // Width 5, height 0: just as empty, but its width blocks.
        EXPECT_EQ(lua.Results(call + "(nil, 5, 0)"), 1) << setter;
        EXPECT_EQ(lua.Results(call + "(nil, 0, 0)"), 0) << setter;
        EXPECT_EQ(kv::RecordCount(std::string(setter) == "SetPublicImage" ? kv::PublicImage : kv::MapImage), 0);
    }
}

TEST_F(Records, CompletedDrawingReleasesBothAndNeedsANewReference) {
    std::vector<uint32_t> img(4, 0xFF808080u);
    lua.SetLight("img", img.data());

    ASSERT_EQ(lua.Results("K.SetPublicImage(img, 2, 2)"), 1);
    ASSERT_EQ(lua.Results("K.SetMapImage(img, 2, 2)"), 1);
    ASSERT_EQ(lua.Results(DrawArgs().Call("img", 2, 2)), 1);
    EXPECT_EQ(kv::PublicImage.storage, nullptr);
    EXPECT_EQ(kv::PublicImage.width, 0);
    EXPECT_EQ(kv::PublicImage.height, 0);
    EXPECT_EQ(kv::MapImage.storage, nullptr);
    EXPECT_EQ(kv::MapImage.width, 0);
    EXPECT_EQ(kv::MapImage.height, 0);

    // The second drawing after one SetPublicImage is refused and writes nothing.
    img.assign(4, 0x01020304u);
    EXPECT_EQ(lua.Results(DrawArgs().Call("img", 2, 2)), 0);
    EXPECT_EQ(img, std::vector<uint32_t>(4, 0x01020304u));

    // Both setters are open again.
    EXPECT_EQ(lua.Results("K.SetPublicImage(img, 2, 2)"), 1);
    EXPECT_EQ(lua.Results("K.SetMapImage(img, 2, 2)"), 1);
}

TEST_F(Records, ReleaseFreesStorageWhateverTheWidth) {
    // A record of width 0 still owns a (1-byte) block; both release rules must
    // take it, or it is lost when the record is emptied.
    ASSERT_EQ(lua.Results("K.SetPublicImage(nil, 0, 480)"), 1);
    ASSERT_NE(kv::PublicImage.storage, nullptr);
    kv::ReleaseAfterFailedPlanes();
    EXPECT_EQ(kv::PublicImage.storage, nullptr);

    ASSERT_EQ(lua.Results("K.SetMapImage(nil, 0, 50)"), 1);
    ASSERT_EQ(lua.Results("K.SetPublicImage(nil, 0, 0)"), 1);
    kv::ReleaseAfterFailedPlanes();  // leaves the map alone
    EXPECT_NE(kv::MapImage.storage, nullptr);
    kv::ReleaseAfterDrawing();
    EXPECT_EQ(kv::MapImage.storage, nullptr);
}

#if !defined(__SANITIZE_ADDRESS__)
// Bytes the allocator has handed out from the main arena.
size_t BytesInUse() { return mallinfo2().uordblks; }

TEST_F(Records, EmptyBlocksAreNotLeaked) {
    // Calls go straight to the C functions so that Lua allocates nothing;
    // each leaked empty block would cost at least 16 bytes. One thread: only
    // the records matter here.
    const int rounds = 500;
    Threads scope(1);
    lua_State* L = lua.L;
    auto call = [&](lua_CFunction f) {
        int n = f(L);
        lua_settop(L, 0);
        return n;
    };
    auto pushSizes = [&](int w, int h) {
        lua_settop(L, 0);
        lua_pushnil(L);
        lua_pushinteger(L, w);
        lua_pushinteger(L, h);
    };

    // A setter accepting over an empty record that still has its block. Each
    // loop's first round sets up what later rounds reuse and is not counted.
    size_t before = 0;
    for (int i = -1; i < rounds; ++i) {
        if (i == 0) before = BytesInUse();
        pushSizes(0, 480);
        ASSERT_EQ(call(kv::SetPublicImage), 1);
        pushSizes(0, 50);
        ASSERT_EQ(call(kv::SetMapImage), 1);
    }
    kv::ReleaseAfterDrawing();
    EXPECT_LT(BytesInUse(), before + rounds * 8) << "setters lose the empty block they replace";

    // A completed drawing over width-0 records.
    for (int i = -1; i < rounds; ++i) {
        if (i == 0) before = BytesInUse();
        pushSizes(0, 0);
        ASSERT_EQ(call(kv::SetPublicImage), 1);
        pushSizes(0, 50);
        ASSERT_EQ(call(kv::SetMapImage), 1);
        pushSizes(0, 0);
        ASSERT_EQ(call(kv::LineExt), 1);
        ASSERT_EQ(kv::MapImage.storage, nullptr);
    }
    EXPECT_LT(BytesInUse(), before + rounds * 8) << "a drawing loses width-0 records";
}
#endif

}  // namespace
