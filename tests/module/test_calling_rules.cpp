// How the three functions read their arguments and hand back results, seen
// through a real Lua state.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "lua_state.h"
#include "module/lua_args.h"
#include "module/records.h"

namespace {

using kvtest::DrawArgs;
using kvtest::LuaState;

class CallingRules : public ::testing::Test {
  protected:
    void SetUp() override { kv::ReleaseAfterDrawing(); }
    void TearDown() override { kv::ReleaseAfterDrawing(); }

    // Puts the value of a Lua expression at stack index 1.
    void Push(const std::string& expr) { ASSERT_EQ(lua.Results(expr), 1) << expr << ": " << lua.error; }

    LuaState lua;
};

struct IntCase {
    const char* expr;
    int32_t expected;
};

TEST_F(CallingRules, IntegerRuleTruncatesSaturatesAndReadsNonNumbersAsZero) {
    const IntCase cases[] = {
        {"640", 640},
        {"'640'", 640},
        {"'  12  '", 12},
        {"'0x10'", 16},
        {"'abc'", 0},
        {"{}", 0},
        {"nil", 0},
        {"true", 0},
        {"print", 0},
        {"2.9", 2},
        {"-2.9", -2},
        {"-0.5", 0},
        {"2147483647", INT32_MAX},
        {"2147483647.9", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"1e300", INT32_MAX},
        {"math.huge", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-2147483648.9", INT32_MIN},
        {"-1e300", INT32_MIN},
        {"-math.huge", INT32_MIN},
        {"0/0", 0},
        {"'nan'", 0},
    };
    for (const IntCase& c : cases) {
        Push(c.expr);
        EXPECT_EQ(kv::ReadInteger(lua.L, 1), c.expected) << c.expr;
    }
    // A missing argument reads like nil.
    Push("1");
    EXPECT_EQ(kv::ReadInteger(lua.L, 4), 0);
}

TEST_F(CallingRules, ColourRuleKeepsTheLow32BitsOfTheTruncation) {
    const IntCase cases[] = {
        {"0x123456", 0x123456},
        {"0x12345678", 0x12345678},
        {"0xFF112233", static_cast<int32_t>(0xFF112233u)},
        {"'0xFF112233'", static_cast<int32_t>(0xFF112233u)},
        {"2^32 + 0x10", 0x10},
        {"-1", -1},
        {"-2.9", -2},
        {"2.9", 2},
        {"0/0", 0},
        {"{}", 0},
        {"1e300", -1},  // saturates to INT64_MAX, whose low 32 bits are all ones
        {"-1e300", 0},  // INT64_MIN: low 32 bits all zero
    };
    for (const IntCase& c : cases) {
        Push(c.expr);
        EXPECT_EQ(kv::ReadColor(lua.L, 1), c.expected) << c.expr;
    }
}

struct MaskCase {
    const char* expr;
    uint32_t expected;
};

TEST_F(CallingRules, MaskRuleWrapsThroughSigned64Bits) {
    const MaskCase cases[] = {
        {"255", 0xFFu},
        {"255.9", 0xFFu},
        {"256", 0x100u},
        {"257", 0x101u},
        {"'257'", 0x101u},
        {"-1", 0xFFFFFFFFu},
        {"-256", 0xFFFFFF00u},
        {"-0.9", 0u},
        {"2^40 + 3", 3u},
        {"-(2^40) - 1", 0xFFFFFFFFu},
        {"2^32 - 1", 0xFFFFFFFFu},
        {"1e300", 0xFFFFFFFFu},
        {"-1e300", 0u},
        {"0/0", 0u},
        {"nil", 0u},
        {"{}", 0u},
    };
    for (const MaskCase& c : cases) {
        Push(c.expr);
        EXPECT_EQ(kv::ReadMask(lua.L, 1), c.expected) << c.expr;
    }
}

TEST_F(CallingRules, FlagRuleIsZeroOnlyForNilAndFalse) {
    const IntCase cases[] = {
        {"nil", 0}, {"false", 0}, {"true", 1}, {"0", 1}, {"''", 1}, {"'false'", 1}, {"{}", 1}, {"print", 1}, {"0/0", 1},
    };
    for (const IntCase& c : cases) {
        Push(c.expr);
        EXPECT_EQ(kv::ReadFlag(lua.L, 1), c.expected) << c.expr;
    }
}

TEST_F(CallingRules, NumberAndWholeNumberRules) {
    struct Case {
        const char* expr;
        double number;
        double whole;
    };
    const Case cases[] = {
        {"37.8", 37.8, 37.0}, {"37.9", 37.9, 37.0}, {"-2.9", -2.9, -2.0},           {"'37.5'", 37.5, 37.0},
        {"nil", 0.0, 0.0},    {"{}", 0.0, 0.0},     {"1e300", 1e300, 2147483647.0},
    };
    for (const Case& c : cases) {
        Push(c.expr);
        EXPECT_EQ(kv::ReadNumber(lua.L, 1), c.number) << c.expr;
        EXPECT_EQ(kv::ReadWholeNumber(lua.L, 1), c.whole) << c.expr;
    }
    Push("0/0");
    EXPECT_TRUE(std::isnan(kv::ReadNumber(lua.L, 1)));
    EXPECT_EQ(kv::ReadWholeNumber(lua.L, 1), 0.0);
}

TEST_F(CallingRules, OnlyUserdataGivesAPointer) {
    uint32_t pixel = 0;
    lua.SetLight("lud", &pixel);
    uint8_t* full = lua.NewFull("ud", 12);

    const char* nullCases[] = {
        "nil",   "0",  "12345", "'0x1000'",       "true",
        "false", "{}", "print", "function() end", "coroutine.create(function() end)",
    };
    for (const char* expr : nullCases) {
        Push(expr);
        kv::PixelArg arg = kv::ReadPointer(lua.L, 1);
        EXPECT_EQ(arg.pixels, nullptr) << expr;
        // And the setters see no pixel memory behind it.
        EXPECT_EQ(lua.Results(std::string("K.SetPublicImage(") + expr + ", 1, 1)"), 0) << expr;
        EXPECT_EQ(kv::PublicImage.storage, nullptr) << expr;
        EXPECT_EQ(kv::PublicImage.width, 0) << expr;
    }

    Push("lud");
    kv::PixelArg light = kv::ReadPointer(lua.L, 1);
    EXPECT_EQ(light.pixels, reinterpret_cast<uint8_t*>(&pixel));
    EXPECT_FALSE(light.measured);

    Push("ud");
    kv::PixelArg block = kv::ReadPointer(lua.L, 1);
    EXPECT_EQ(block.pixels, full);
    EXPECT_TRUE(block.measured);
    EXPECT_EQ(block.blockBytes, 12u);
}

TEST_F(CallingRules, SizesAreReadByTheIntegerRule) {
    // Height 0 needs no pixel memory, so the width can be anything the rule
    // gives; a negative result is refused.
    struct Case {
        const char* width;
        bool accepted;
        int32_t stored;
    };
    const Case cases[] = {
        {"640", true, 640}, {"'640'", true, 640},      {"{}", true, 0},    {"2.9", true, 2},    {"'abc'", true, 0},
        {"0/0", true, 0},   {"1e10", true, INT32_MAX}, {"-2.9", false, 0}, {"-1e10", false, 0},
    };
    for (const Case& c : cases) {
        kv::ReleaseAfterDrawing();
        int n = lua.Results(std::string("K.SetPublicImage(nil, ") + c.width + ", 0)");
        EXPECT_EQ(n, c.accepted ? 1 : 0) << c.width;
        EXPECT_EQ(kv::PublicImage.width, c.stored) << c.width;
        EXPECT_EQ(kv::PublicImage.height, 0) << c.width;
        EXPECT_EQ(kv::PublicImage.storage != nullptr, c.accepted) << c.width;
    }
}

TEST_F(CallingRules, SuccessHandsBackTheLastArgumentUnchanged) {
    std::vector<uint32_t> img(6, 0xFF808080u);
    lua.SetLight("img", img.data());

    // The last argument comes back as the script wrote it, not as it was read.
    ASSERT_EQ(lua.Run("return K.SetPublicImage(img, 2, 3)"), 1);
    EXPECT_EQ(lua_tonumber(lua.L, 1), 3.0);
    kv::ReleaseAfterDrawing();

    ASSERT_EQ(lua.Run("return type(K.SetPublicImage(img, 2, '3'))"), 1);
    EXPECT_STREQ(lua_tostring(lua.L, 1), "string");
    kv::ReleaseAfterDrawing();

    ASSERT_EQ(lua.Run("return K.SetPublicImage(img, 3, 2.7)"), 1);
    EXPECT_EQ(lua_tonumber(lua.L, 1), 2.7);
    EXPECT_EQ(kv::PublicImage.height, 2);
    kv::ReleaseAfterDrawing();

    // More arguments than the function reads: the last of them.
    ASSERT_EQ(lua.Run("local t = {} return rawequal(K.SetMapImage(img, 2, 3, 'x', t), t)"), 1);
    EXPECT_TRUE(lua_toboolean(lua.L, 1));
    kv::ReleaseAfterDrawing();

    // A table height reads as 0: an empty image, and the table itself returned.
    ASSERT_EQ(lua.Run("local t = {} return rawequal(K.SetPublicImage(img, 2, t), t)"), 1);
    EXPECT_TRUE(lua_toboolean(lua.L, 1));
    EXPECT_EQ(kv::PublicImage.width, 2);
    EXPECT_EQ(kv::PublicImage.height, 0);
    kv::ReleaseAfterDrawing();

    // LineExt hands back its seventeenth argument, 255.9 and not 255.
    ASSERT_EQ(lua.Results("K.SetPublicImage(img, 2, 3)"), 1);
    ASSERT_EQ(lua.Run("return " + DrawArgs().Set(17, "255.9").Call("img", 2, 3)), 1);
    EXPECT_EQ(lua_tonumber(lua.L, 1), 255.9);
}

TEST_F(CallingRules, RefusalHandsBackNothing) {
    std::vector<uint32_t> img(4, 0xFF808080u);
    lua.SetLight("img", img.data());

    EXPECT_EQ(lua.Results(DrawArgs().Call("img", 2, 2)), 0);  // nothing stored
    EXPECT_EQ(lua.Results("K.SetMapImage(img, 2, 2)"), 1);
    EXPECT_EQ(lua.Results("K.SetMapImage(img, 2, 2)"), 0);     // already held
    EXPECT_EQ(lua.Results("K.SetPublicImage(nil, 2, 2)"), 0);  // no pixel memory

    // A variable assigned from a refused call holds nil, and no error is raised.
    ASSERT_EQ(lua.Run("local r = K.SetMapImage(img, 2, 2) return r == nil"), 1);
    EXPECT_TRUE(lua_toboolean(lua.L, 1));
}

TEST_F(CallingRules, CallsWithoutArgumentsHandBackOneNil) {
    // No arguments: an empty reference image is stored...
    ASSERT_EQ(lua.Run("return K.SetPublicImage()"), 1);
    EXPECT_TRUE(lua_isnil(lua.L, 1));
    EXPECT_NE(kv::PublicImage.storage, nullptr);
    EXPECT_EQ(kv::PublicImage.width, 0);

    ASSERT_EQ(lua.Run("return K.SetMapImage()"), 1);
    EXPECT_TRUE(lua_isnil(lua.L, 1));

    // ...and a drawing of no size completes on it, releasing both records.
    ASSERT_EQ(lua.Run("return K.LineExt()"), 1);
    EXPECT_TRUE(lua_isnil(lua.L, 1));
    EXPECT_EQ(kv::PublicImage.storage, nullptr);
    EXPECT_EQ(kv::MapImage.storage, nullptr);

    // Without a stored image the same call is refused.
    EXPECT_EQ(lua.Run("return K.LineExt()"), 0);
}

// Reads the image back after a drawing of the 2 × 2 image `img` whose
// reference is the same image; the drawing has no lines.
class DrawnPixel : public CallingRules {
  protected:
    uint32_t DrawOnce(const DrawArgs& args, uint32_t pixel) {
        std::vector<uint32_t> img(4, pixel);
        lua.SetLight("img", img.data());
        EXPECT_EQ(lua.Results("K.SetPublicImage(img, 2, 2)"), 1);
        EXPECT_EQ(lua.Results(args.Call("img", 2, 2)), 1) << args.Call("img", 2, 2);
        for (uint32_t v : img) EXPECT_EQ(v, img[0]);
        return img[0];
    }
};

TEST_F(DrawnPixel, FlagSelectsSolidForEveryValueButNilAndFalse) {
    // Reference alpha 0x80, no lines: the solid mode writes the line colour
    // with alpha 0; the blended mode (no image mix, opaque background) writes
    // the background colour under the reference alpha.
    const uint32_t solid = kvtest::kDefaultLineColor;
    const uint32_t blended = 0x80123456u;
    struct Case {
        const char* flag;
        uint32_t expected;
    };
    const Case cases[] = {
        {"true", solid}, {"0", solid},     {"''", solid},      {"'false'", solid},
        {"{}", solid},   {"print", solid}, {"false", blended}, {"nil", blended},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DrawOnce(DrawArgs().Set(10, c.flag), 0x80808080u), c.expected) << c.flag;
    }
}

TEST_F(DrawnPixel, ColoursKeepTheirLow32Bits) {
    // Solid mode hands the whole line colour on, top byte included.
    struct Case {
        const char* colour;
        uint32_t expected;
    };
    const Case lineCases[] = {
        {"0xFF112233", 0xFF112233u}, {"0x12345678", 0x12345678u}, {"'0xFF112233'", 0xFF112233u},
        {"2^32 + 0x10", 0x10u},      {"-1", 0xFFFFFFFFu},         {"0/0", 0u},
    };
    for (const Case& c : lineCases) {
        EXPECT_EQ(DrawOnce(DrawArgs().Set(13, c.colour), 0xFF808080u), c.expected) << c.colour;
    }
    // Blended mode uses the background colour's low 24 bits under the
    // reference alpha; a saturated 0xFF112233 would have turned white.
    const Case groundCases[] = {
        {"0x112233", 0x80112233u},   {"0xFF112233", 0x80112233u}, {"0x7F112233", 0x80112233u},
        {"'0x445566'", 0x80445566u}, {"-1", 0x80FFFFFFu},         {"{}", 0x80000000u},
    };
    for (const Case& c : groundCases) {
        EXPECT_EQ(DrawOnce(DrawArgs().Set(10, "false").Set(14, c.colour), 0x80808080u), c.expected) << c.colour;
    }
}

// The stroke fixture: the direction mask decides which strokes are drawn.
TEST_F(CallingRules, DirectionMaskIsReadThroughTheMaskRule) {
    const int w = 24, h = 24;
    const std::vector<uint32_t> reference = kvtest::StrokeReference(w, h);
    auto draw = [&](const char* mask) {
        std::vector<uint32_t> img(reference.size(), 0xFFFFFFFFu);
        lua.SetLight("ref", const_cast<uint32_t*>(reference.data()));
        lua.SetLight("img", img.data());
        EXPECT_EQ(lua.Results("K.SetPublicImage(ref, 24, 24)"), 1);
        EXPECT_EQ(lua.Results(DrawArgs().Set(17, mask).Call("img", w, h)), 1) << mask;
        return img;
    };
    const std::vector<uint32_t> all = draw("255");
    const std::vector<uint32_t> none = draw("0");
    ASSERT_NE(all, none) << "the fixture must show the mask";
    ASSERT_NE(draw("1"), none);

    struct Case {
        const char* mask;
        const char* same;
    };
    const Case cases[] = {
        {"255.9", "255"}, {"-1", "255"},  {"4294967295", "255"}, {"0xFFFFFF00 + 255", "255"},
        {"256", "0"},     {"-256", "0"},  {"257", "1"},          {"1.99", "1"},
        {"nil", "0"},     {"'257'", "1"},
    };
    for (const Case& c : cases) EXPECT_EQ(draw(c.mask), draw(c.same)) << c.mask << " vs " << c.same;
}

}  // namespace
