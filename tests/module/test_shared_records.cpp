// The module table, and the stored records as one per process: shared by
// every Lua state and kept across a second `require`.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lua_state.h"
#include "module/records.h"

namespace {

using kvtest::DrawArgs;
using kvtest::LuaState;

TEST(ModuleTable, HoldsExactlyTheThreeFunctions) {
    LuaState lua;
    ASSERT_EQ(lua.Run(R"(
        local names = {}
        for k, v in pairs(K) do
            if type(v) ~= 'function' then return 'not a function: ' .. tostring(k) end
            names[#names + 1] = k
        end
        table.sort(names)
        if getmetatable(K) ~= nil then return 'has a metatable' end
        if Kelvane ~= K or package.loaded.Kelvane ~= K then return 'not registered' end
        return table.concat(names, ',')
    )"),
              1)
        << lua.error;
    EXPECT_STREQ(lua_tostring(lua.L, 1), "LineExt,SetMapImage,SetPublicImage");
}

class SharedRecords : public ::testing::Test {
  protected:
    void SetUp() override { kv::ReleaseAfterDrawing(); }
    void TearDown() override { kv::ReleaseAfterDrawing(); }
};

TEST_F(SharedRecords, TwoStatesSeeOneRecordAndASecondRequireKeepsIt) {
    std::vector<uint32_t> img(4, 0xFF808080u);
    LuaState a, b;
    a.SetLight("img", img.data());
    b.SetLight("img", img.data());

    ASSERT_EQ(a.Results("K.SetPublicImage(img, 2, 2)"), 1);
    EXPECT_EQ(b.Results("K.SetPublicImage(img, 2, 2)"), 0);
    ASSERT_EQ(b.Results("K.SetMapImage(img, 2, 2)"), 1);

    // A second require in a state runs the entry point again; the records stay.
    ASSERT_EQ(a.Run("package.loaded.Kelvane = nil Kelvane = nil K = require 'Kelvane'"), 0) << a.error;
    EXPECT_EQ(a.Results("K.SetMapImage(img, 2, 2)"), 0);
    EXPECT_NE(kv::PublicImage.storage, nullptr);

    // Closing the state that stored the reference does not release it.
    a.Close();
    EXPECT_EQ(b.Results(DrawArgs().Call("img", 2, 2)), 1);
    EXPECT_EQ(img, std::vector<uint32_t>(4, kvtest::kDefaultLineColor));
    EXPECT_EQ(b.Results(DrawArgs().Call("img", 2, 2)), 0);
}

// The same through the built module, loaded from package.cpath as a host
// would load it. Its records are its own, not those linked into this test,
// so each case first empties them through the module itself.
class BuiltModule : public ::testing::Test {
  protected:
    static void Load(LuaState& lua, bool empty = true) {
        ASSERT_EQ(lua.Run("package.cpath = '" KV_MODULE_DIR "/?.so' K = require 'Kelvane'"), 0) << lua.error;
        if (empty) {
            ASSERT_EQ(lua.Run("K.SetPublicImage(nil, 0, 0) assert(K.LineExt(nil, 0, 0) == 0)"), 0) << lua.error;
        }
    }
};

TEST_F(BuiltModule, TwoStatesShareTheRecordsAcrossRequires) {
    std::vector<uint32_t> img(4, 0xFF808080u);
    LuaState a(false), b(false);
    Load(a);
    Load(b);
    a.SetLight("img", img.data());
    b.SetLight("img", img.data());
    ASSERT_EQ(a.Run("return debug.getinfo(K.LineExt, 'S').what"), 1);
    EXPECT_STREQ(lua_tostring(a.L, 1), "C");

    ASSERT_EQ(a.Results("K.SetPublicImage(img, 2, 2)"), 1);
    EXPECT_EQ(b.Results("K.SetPublicImage(img, 2, 2)"), 0);
    ASSERT_EQ(b.Results("K.SetMapImage(img, 2, 2)"), 1);
    EXPECT_EQ(kv::PublicImage.storage, nullptr) << "the test's own records must stay untouched";

    ASSERT_EQ(a.Run("package.loaded.Kelvane = nil Kelvane = nil K = require 'Kelvane'"), 0) << a.error;
    EXPECT_EQ(a.Results("K.SetPublicImage(img, 2, 2)"), 0);
    EXPECT_EQ(a.Results("K.SetMapImage(img, 2, 2)"), 0);

    a.Close();
    EXPECT_EQ(b.Results(DrawArgs().Call("img", 2, 2)), 1);
    EXPECT_EQ(img, std::vector<uint32_t>(4, kvtest::kDefaultLineColor));
    EXPECT_EQ(b.Results(DrawArgs().Call("img", 2, 2)), 0);
    EXPECT_EQ(b.Results("K.SetMapImage(img, 2, 2)"), 1);

    // A state opened after the others are closed still sees the map b stored.
    b.Close();
    LuaState c(false);
    Load(c, false);
    c.SetLight("img", img.data());
    EXPECT_EQ(c.Results("K.SetMapImage(img, 2, 2)"), 0);
    ASSERT_EQ(c.Run("K.SetPublicImage(nil, 0, 0) assert(K.LineExt(nil, 0, 0) == 0)"), 0) << c.error;
    EXPECT_EQ(c.Results("K.SetMapImage(img, 2, 2)"), 1);
    ASSERT_EQ(c.Run("K.SetPublicImage(nil, 0, 0) K.LineExt(nil, 0, 0)"), 0) << c.error;
}

}  // namespace
