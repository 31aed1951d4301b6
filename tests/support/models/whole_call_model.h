// The whole-call model shared by the whole-call suites: the naive drawing
// assembled from the stage models, the Lua state the calls go through, and
// the test images.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <vector>

#include "models/extend_model.h"
#include "models/extract_model.h"
#include "models/finish_model.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
// Predicts the pixels of a whole drawing and supplies the random inputs and the Lua state to check
// them with. A test fills a Call, makes a reference, a given image and perhaps a map, and hands
// them to ModelDrawing, which chains the stage models: strength, sorting into direction planes,
// extension into one stroke plane, level mapping and compositing. The same values go to the module
// through Lua::Invoke. The image and map makers draw from the caller's generator, so the order of
// calls decides the inputs.
int luaopen_Kelvane(lua_State* L);
}

namespace whole_call {

// No field has a default, so a test must set each one before ModelDrawing reads it.
struct Call {
    int32_t lineLength, levelHigh, levelLow, directionThreshold;
    double strengthGamma;
    int32_t lineCut;
    bool solidColor;
    double imageColorMix, backgroundTransparency;  // whole numbers
    int64_t lineColor, backgroundColor;            // as a script writes them
    int32_t mergeMode;
    double outputGamma, directionMask;
};

// Keeps the low 32 bits, so an overflowing product wraps instead of being undefined: 2147483648
// becomes -2147483648.
inline int32_t Wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }
inline double Clamp100(double c) { return c < 0 ? 0 : (c > 100 ? 100 : c); }

// The drawing as the definitions give it, one stage model after another.
// `coverage`, if given, receives each pixel's line coverage before compositing.
inline std::vector<uint32_t> ModelDrawing(const std::vector<uint32_t>& ref, const std::vector<uint32_t>& given,
                                          const std::vector<int32_t>* weights, int w, int h, const Call& c,
                                          std::vector<uint32_t>* coverage = nullptr) {
    const size_t n = static_cast<size_t>(w) * h;
    int32_t high = c.levelHigh, low = c.levelLow;
    if (high < low) std::swap(high, low);
    const double e = c.strengthGamma / 100;
    // The exponent is the inverse of outputGamma: 200 gives 0.5. Values of 1 or less, zero
    // included, give 100, which also avoids a division by zero.
    const double oe = c.outputGamma > 1 ? 100 / c.outputGamma : 100;
    // A lineCut of 40 gives 215 * 256 = 55040. Above 255 the cut is negative, so every ratio
    // exceeds it and is set to 65280 before the curve.
    const int32_t cut = Wrap((255 - static_cast<int64_t>(c.lineCut)) * 256);
    // The product wraps before the division, which truncates toward zero: 4 gives 4444 and -1
    // gives -1111. Dividing first would change both results.
    const int32_t threshold = Wrap(static_cast<int64_t>(c.directionThreshold) * 10000) / 9;
    // Diagonal and slope steps cover more than one pixel of distance, so they need fewer steps for
    // the same length: a lineLength of 45 gives 31 here and 40 for the slopes.
    const int32_t diagonal = Wrap(static_cast<int64_t>(c.lineLength) * 407) / 577;
    const int32_t slope = Wrap(static_cast<int64_t>(c.lineLength) * 305) / 341;
    const int32_t base = Wrap(static_cast<int64_t>(low) * 256);
    const int32_t top = Wrap(static_cast<int64_t>(high) * 256);
    // With equal levels the scale of 1 makes the band a hard step: a stroke value one above base
    // already stretches to 65280, and one at or below it maps to 0.
    const double scale = top == base ? 1.0 : 1.0 / static_cast<double>(Wrap(static_cast<int64_t>(top) - base));
    // Going through int64_t keeps negative masks defined: -1.0 sets all the bits, and 255.9
    // truncates to 255.
    const uint32_t mask = static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(c.directionMask)));
    const uint32_t lineColor = static_cast<uint32_t>(static_cast<uint64_t>(c.lineColor));
    const uint32_t ground = static_cast<uint32_t>(static_cast<uint64_t>(c.backgroundColor));
    const double mix = Clamp100(c.imageColorMix) / 100;
    const double opacity = 1 - Clamp100(c.backgroundTransparency) / 100;

    std::vector<int32_t> table = kv::model::ToneTable(e);
    std::vector<uint32_t> strength(n);
    for (size_t i = 0; i < n; ++i) strength[i] = kv::model::Strength(given[i], ref[i], cut, e, table);

    std::vector<std::vector<uint32_t>> planes(8, std::vector<uint32_t>(n, 0));
    kv::model::Classify(planes, strength, w, h, mask, threshold);

    // Zeros matter when direction 0 is disabled, since the first enabled pass then merges into
    // them. When enabled, direction 0 overwrites the plane, so it has to run before the others.
    std::vector<uint32_t> stroke(n, 0);
    const int32_t radius[8] = {c.lineLength, c.lineLength, diagonal, diagonal, slope, slope, slope, slope};
    const int32_t* wts = weights ? weights->data() : nullptr;
    for (int d = 0; d < 8; ++d)
        if ((mask >> d) & 1u) kv::model::Extend(d, planes[d].data(), stroke.data(), w, h, radius[d], c.mergeMode, wts);

    // Reuses the variable for the output curve, which is possible only because every strength has
    // been computed by now.
    table = kv::model::ToneTable(oe);
    std::vector<uint32_t> out(n);
    if (coverage) coverage->assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
        const uint32_t v = kv::model::ModelMapLevel(stroke[i], scale, table.data(), oe, base);
        if (coverage) (*coverage)[i] = v;
        out[i] = c.solidColor ? kv::model::ModelSolid(v, static_cast<int32_t>(lineColor), ref[i])
                              : kv::model::ModelBlended(v, ref[i], 1.0 - mix, ground & 255, (ground >> 8) & 255,
                                                        (ground >> 16) & 255, lineColor & 255, (lineColor >> 8) & 255,
                                                        (lineColor >> 16) & 255, opacity, mix);
    }
    return out;
}

// Owns one Lua state for its lifetime, with the module's table in the global K. Pass it by
// reference: a copy would close the same state a second time.
struct Lua {
    lua_State* L = luaL_newstate();
    Lua() {
        luaL_openlibs(L);
        lua_pushcfunction(L, luaopen_Kelvane);
        lua_call(L, 0, 1);
        lua_setglobal(L, "K");
    }
    ~Lua() { lua_close(L); }
    // Calls K.<name>(args...) and returns how many results came back.
    template <typename... Args>
    int Invoke(const char* name, Args... args) {
        // Clears the results of the previous call. With K removed below, only the function and its
        // arguments remain, and lua_call pops those, so the final stack height is the number of
        // results.
        lua_settop(L, 0);
        lua_getglobal(L, "K");
        lua_getfield(L, -1, name);
        lua_remove(L, 1);
        (Push(args), ...);
        lua_call(L, sizeof...(args), LUA_MULTRET);
        return lua_gettop(L);
    }
    // The overloads take exact types: an int converts equally well to double and bool and would be
    // ambiguous, so callers cast numbers to double.
    void Push(void* p) { lua_pushlightuserdata(L, p); }
    void Push(double v) { lua_pushnumber(L, v); }
    void Push(bool v) { lua_pushboolean(L, v); }
};

// A reference with dark strokes of many slopes over a soft gradient, and the
// given image a 3 × 3 box blur of it, as a host would prefilter.
inline void MakeImages(std::mt19937& rng, int w, int h, std::vector<uint32_t>* ref, std::vector<uint32_t>* given) {
    const size_t n = static_cast<size_t>(w) * h;
    ref->assign(n, 0);
    std::vector<int> grey(n);
    // The sum peaks at 150 + 49 + 39 + 15 = 253, so a grey always fits in one byte.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) grey[y * w + x] = 150 + (x * 50) / w + (y * 40) / h + static_cast<int>(rng() % 16);
    const int strokes = 4 + static_cast<int>(rng() % 8);
    for (int s = 0; s < strokes; ++s) {
        int x = rng() % w, y = rng() % h;
        // Steps of all eight directions (and a few steeper ones).
        const int dx = static_cast<int>(rng() % 5) - 2, dy = static_cast<int>(rng() % 3);
        const int dark = static_cast<int>(rng() % 100);
        // The limit of 40 steps also ends a stroke whose dx and dy are both 0, which just repaints
        // its starting pixel.
        for (int k = 0; k < 40 && x >= 0 && x < w && y >= 0 && y < h; ++k, x += dx, y += dy) grey[y * w + x] = dark;
    }
    for (size_t i = 0; i < n; ++i) {
        const uint32_t g = static_cast<uint32_t>(grey[i]);
        // About one pixel in nine gets a random alpha, which exercises the scaling by reference
        // alpha and, at 0, the pixels without strength.
        const uint32_t alpha = rng() % 9 == 0 ? rng() % 256 : 255;
        (*ref)[i] = (alpha << 24) | (g << 16) | ((g * 9 / 10) << 8) | (g * 8 / 10);
    }
    given->assign(n, 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint32_t sum[3] = {0, 0, 0}, count = 0;
            for (int j = -1; j <= 1; ++j)
                for (int i = -1; i <= 1; ++i) {
                    const int xx = x + i, yy = y + j;
                    // Cells outside the image are left out of both sum and count, so a corner
                    // averages up to four pixels. The centre is always inside, which keeps count
                    // above 0.
                    if (xx < 0 || yy < 0 || xx >= w || yy >= h) continue;
                    const uint32_t p = (*ref)[yy * w + xx];
                    for (int ch = 0; ch < 3; ++ch) sum[ch] += (p >> (8 * ch)) & 255;
                    ++count;
                }
            (*given)[y * w + x] = 0xFF000000u | ((sum[2] / count) << 16) | ((sum[1] / count) << 8) | (sum[0] / count);
        }
    }
}

// Map pixels and the weight each gives its pixel: B + G + R, or 765 (white)
// where alpha is 0.
enum class MapKind { kNone, kRandom, kFlat };
inline void MakeMap(std::mt19937& rng, size_t n, MapKind kind, std::vector<uint32_t>* pixels,
                    std::vector<int32_t>* weights) {
    pixels->assign(n, 0);
    weights->assign(n, 0);
    // Both arrays are already sized and zeroed here, but zero weights would shrink every radius to
    // 0, so callers pass no weights for this kind.
    if (kind == MapKind::kNone) return;
    // One colour everywhere keeps every pixel on the same window, so the
    // interior fast paths get whole rows to themselves.
    const uint32_t flat = (static_cast<uint32_t>(rng()) & 0x00FFFFFFu) | (rng() % 4 == 0 ? 0u : 0xFF000000u);
    // A weight of 765 keeps the full radius, while an opaque pure blue weighs 255 and cuts a
    // radius of 30 to 10.
    for (size_t i = 0; i < n; ++i) {
        uint32_t p = flat;
        if (kind == MapKind::kRandom) {
            p = static_cast<uint32_t>(rng());
            if (rng() % 5 == 0) p &= 0x00FFFFFFu;
        }
        (*pixels)[i] = p;
        (*weights)[i] = (p >> 24) == 0 ? 765 : static_cast<int32_t>((p & 255) + ((p >> 8) & 255) + ((p >> 16) & 255));
    }
}

// The list must not be empty, as its size is the divisor. Repeating a value makes it likelier: 0
// comes up half the time in {0, 0, 1, 3}.
template <typename T>
T Pick(std::mt19937& rng, std::initializer_list<T> values) {
    return values.begin()[rng() % values.size()];
}

}  // namespace whole_call
