// A call that arrives while another is running is refused: nothing handed
// back, nothing stored, nothing freed. Two threads with a Lua state each
// call all three functions in a loop; every call either does its work
// exactly or is refused cleanly.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "lua_state.h"
#include "module/one_call.h"
#include "module/records.h"

namespace {

using kvtest::DrawArgs;
using kvtest::LuaState;

class OneCall : public ::testing::Test {
  protected:
    void SetUp() override { kv::ReleaseAfterDrawing(); }
    void TearDown() override { kv::ReleaseAfterDrawing(); }
};

TEST_F(OneCall, EveryFunctionIsRefusedWhileACallRunsAndWorksAfterwards) {
    const int w = 24, h = 16;
    std::vector<uint32_t> ref = kvtest::StrokeReference(w, h), map = kvtest::HalfBlackMap(w, h);
    std::vector<uint32_t> img(ref.size(), 0xFFFFFFFFu);
    LuaState lua;
    lua.SetLight("ref", ref.data());
    lua.SetLight("map", map.data());
    lua.SetLight("img", img.data());
    const std::string draw = DrawArgs().Set(4, "6").Call("img", w, h);

    // Stored records while the module is held: a set-up call would store or
    // replace nothing, a drawing would draw and free nothing.
    ASSERT_EQ(lua.Results("K.SetMapImage(map, 24, 16)"), 1);
    ASSERT_TRUE(kv::EnterCall());
    EXPECT_FALSE(kv::EnterCall()) << "a second holder";
    EXPECT_EQ(lua.Results("K.SetPublicImage(ref, 24, 16)"), 0);
    EXPECT_EQ(kv::PublicImage.storage, nullptr);
    void* const mapBlock = kv::MapImage.storage;
    EXPECT_EQ(lua.Results("K.SetMapImage(map, 24, 16)"), 0);
    kv::LeaveCall();

    ASSERT_EQ(lua.Results("K.SetPublicImage(ref, 24, 16)"), 1);
    void* const refBlock = kv::PublicImage.storage;
    ASSERT_TRUE(kv::EnterCall());
    EXPECT_EQ(lua.Results(draw), 0);
    EXPECT_EQ(kv::PublicImage.storage, refBlock);
    EXPECT_EQ(kv::MapImage.storage, mapBlock);
    EXPECT_EQ(img, std::vector<uint32_t>(ref.size(), 0xFFFFFFFFu)) << "pixels written by a refused call";
    kv::LeaveCall();

    // Released, the same calls work as ever.
    EXPECT_EQ(lua.Results(draw), 1);
    EXPECT_EQ(kv::PublicImage.storage, nullptr);
    EXPECT_EQ(kv::MapImage.storage, nullptr);
    EXPECT_NE(img, std::vector<uint32_t>(ref.size(), 0xFFFFFFFFu));
}

// The drawing of one state alone, with and without the map.
std::vector<uint32_t> Alone(const std::vector<uint32_t>& ref, const std::vector<uint32_t>* map, int w, int h,
                            const std::string& args) {
    std::vector<uint32_t> img(ref.size(), 0xFFFFFFFFu);
    LuaState lua;
    lua.SetLight("ref", const_cast<uint32_t*>(ref.data()));
    lua.SetLight("img", img.data());
    const std::string size = std::to_string(w) + ", " + std::to_string(h);
    EXPECT_EQ(lua.Results("K.SetPublicImage(ref, " + size + ")"), 1);
    if (map != nullptr) {
        lua.SetLight("map", const_cast<uint32_t*>(map->data()));
        EXPECT_EQ(lua.Results("K.SetMapImage(map, " + size + ")"), 1);
    }
    EXPECT_EQ(lua.Results(args), 1);
    return img;
}

TEST_F(OneCall, TwoThreadsWithTwoStatesEitherDrawExactlyOrAreRefused) {
    const int w = 96, h = 64, rounds = 300;
    const std::vector<uint32_t> ref = kvtest::StrokeReference(w, h), map = kvtest::HalfBlackMap(w, h);
    const std::string args = DrawArgs().Set(4, "9").Call("img", w, h);
    const std::vector<uint32_t> withMap = Alone(ref, &map, w, h, args);
    const std::vector<uint32_t> withoutMap = Alone(ref, nullptr, w, h, args);
    ASSERT_NE(withMap, withoutMap) << "the fixture must tell the two drawings apart";
    const std::vector<uint32_t> blank(ref.size(), 0xFFFFFFFFu);

    std::atomic<int> drawn{0}, refused{0}, wrong{0};
    auto run = [&]() {
        LuaState lua;
        std::vector<uint32_t> img;
        lua.SetLight("ref", const_cast<uint32_t*>(ref.data()));
        lua.SetLight("map", const_cast<uint32_t*>(map.data()));
        for (int i = 0; i < rounds; ++i) {
            img = blank;
            lua.SetLight("img", img.data());
            const int set = lua.Results("K.SetPublicImage(ref, 96, 64)");
            const int setMap = lua.Results("K.SetMapImage(map, 96, 64)");
            const int results = lua.Results(args);
            // Either the call drew (with whichever records were stored at
            // the time) or it was refused and the pixels are untouched.
            const bool ok = (set == 0 || set == 1) && (setMap == 0 || setMap == 1) &&
                            ((results == 1 && (img == withMap || img == withoutMap)) || (results == 0 && img == blank));
            if (!ok) wrong.fetch_add(1);
            (results == 1 ? drawn : refused).fetch_add(1);
        }
    };
    std::thread a(run), b(run);
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(drawn.load(), 0);
    EXPECT_EQ(drawn.load() + refused.load(), 2 * rounds);
}

}  // namespace
