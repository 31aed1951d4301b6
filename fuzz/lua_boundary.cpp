// libFuzzer target for the Lua boundary of Kelvane.
//
// Each input is decoded into a short sequence of calls of the three module
// functions, made through a real Lua 5.1 state that loaded the module through
// luaopen_Kelvane, with arguments of every Lua type. The target aborts (and so
// reports a crash) when
//   - a call raises a Lua error,
//   - a guard byte around any block changes: the pixel blocks the target hands
//     over and every allocation of the Lua state itself,
//   - a call writes pixel memory it may not write (setters and refusals write
//     nothing, a drawing writes only width × height pixels of its image),
//   - a call succeeds or refuses against the record rules and the safe forms,
//     hands back anything but its last argument, or leaves the stored records
//     other than those rules say,
//   - the same sequence run with another thread count gives other pixels,
//     results or stored records.
// Sanitizer reports are crashes on their own.

#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
int luaopen_Kelvane(lua_State* L);
}

#include "module/records.h"

// The target's own loops over memory (guards, snapshots, fills) need no
// coverage feedback, and tracing their comparisons would dominate the run time.
#define KV_FUZZ_PLAIN __attribute__((no_sanitize("coverage")))

namespace {

// ---------------------------------------------------------------- failure

[[noreturn]] void Fail(const char* what, int call = -1) {
    if (call >= 0) {
        std::fprintf(stderr, "lua_boundary: call %d: %s\n", call, what);
    } else {
        std::fprintf(stderr, "lua_boundary: %s\n", what);
    }
    std::abort();
}

// Set LUA_BOUNDARY_VERBOSE to see each call of a replayed input.
bool Verbose() {
    static const bool verbose = std::getenv("LUA_BOUNDARY_VERBOSE") != nullptr;
    return verbose;
}

// ---------------------------------------------------------------- guard bytes

constexpr size_t kGuard = 32;

uint8_t GuardByte(size_t i) { return static_cast<uint8_t>(0xC3u + 37u * i); }

KV_FUZZ_PLAIN void FillGuard(uint8_t* p) {
    for (size_t i = 0; i < kGuard; ++i) p[i] = GuardByte(i);
}

KV_FUZZ_PLAIN bool GuardIntact(const uint8_t* p) {
    for (size_t i = 0; i < kGuard; ++i)
        if (p[i] != GuardByte(i)) return false;
    return true;
}

// ---------------------------------------------------------------- Lua allocator
//
// Every block of the Lua state sits between two guard areas, so a stray write
// from the module into the interpreter's own memory (which AddressSanitizer
// cannot see, the memory being valid) shows as a changed guard byte.

struct AllocHeader {
    AllocHeader* prev;
    AllocHeader* next;
    size_t size;
    size_t spare;  // keeps the user block 16-byte aligned
};

struct GuardedHeap {
    AllocHeader head{&head, &head, 0, 0};
    uint8_t* lastUser = nullptr;  // the most recent allocation, to find a userdata's block
    size_t lastSize = 0;
};

uint8_t* UserOf(AllocHeader* h) { return reinterpret_cast<uint8_t*>(h + 1) + kGuard; }

KV_FUZZ_PLAIN bool BlockIntact(AllocHeader* h) {
    uint8_t* user = UserOf(h);
    return GuardIntact(user - kGuard) && GuardIntact(user + h->size);
}

void* LuaAlloc(void* ud, void* ptr, size_t osize, size_t nsize) {
    GuardedHeap* heap = static_cast<GuardedHeap*>(ud);
    AllocHeader* old = nullptr;
    if (ptr != nullptr) {
        old = reinterpret_cast<AllocHeader*>(static_cast<uint8_t*>(ptr) - kGuard) - 1;
        if (!BlockIntact(old)) Fail("guard bytes of a Lua block changed");
    }
    if (nsize == 0) {
        if (old != nullptr) {
            old->prev->next = old->next;
            old->next->prev = old->prev;
            std::free(old);
        }
        return nullptr;
    }
    auto* h = static_cast<AllocHeader*>(std::malloc(sizeof(AllocHeader) + kGuard + nsize + kGuard));
    if (h == nullptr) return nullptr;
    h->size = nsize;
    h->spare = 0;
    h->next = heap->head.next;
    h->prev = &heap->head;
    heap->head.next->prev = h;
    heap->head.next = h;
    uint8_t* user = UserOf(h);
    FillGuard(user - kGuard);
    FillGuard(user + nsize);
    if (old != nullptr) {
        std::memcpy(user, ptr, osize < nsize ? osize : nsize);
        old->prev->next = old->next;
        old->next->prev = old->prev;
        std::free(old);
    }
    heap->lastUser = user;
    heap->lastSize = nsize;
    return user;
}

KV_FUZZ_PLAIN void CheckHeap(GuardedHeap& heap, int call) {
    for (AllocHeader* h = heap.head.next; h != &heap.head; h = h->next)
        if (!BlockIntact(h)) Fail("guard bytes of a Lua block changed", call);
}

// ---------------------------------------------------------------- input

// Reads the input front to back; past its end every byte reads as 0, so that
// short inputs still decode into a full (default) sequence.
class Reader {
  public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t U16() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
    uint32_t U32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(Byte()) << (8 * i);
        return v;
    }
    uint64_t U64() {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(Byte()) << (8 * i);
        return v;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

struct Rng {
    uint32_t s;
    explicit Rng(uint32_t seed) : s(seed == 0 ? 0x6D2B79F5u : seed) {}
    uint32_t Next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
};

// ---------------------------------------------------------------- argument values

double Bits(uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

const double kInf = std::numeric_limits<double>::infinity();

// Numbers at and beyond every edge the calling rules have.
const double kSpecial[] = {
    0.0,
    -0.0,
    std::nan(""),
    -std::nan(""),
    Bits(0x7FF0000000000123ull),
    kInf,
    -kInf,
    1e308,
    -1e308,
    2.2250738585072014e-308,
    5e-324,
    -5e-324,
    1e-300,
    1,
    -1,
    2,
    0.5,
    -0.5,
    0.999999,
    2.9,
    -2.9,
    37.9,
    255.9,
    -255.9,
    100,
    101,
    99.5,
    150,
    -20,
    200,
    250,
    255,
    256,
    257,
    -256,
    300,
    577,
    341,
    65280,
    65535,
    65536,
    214748,
    214749,
    -214748,
    -214749,
    2147483647.0,
    2147483647.5,
    2147483648.0,
    -2147483648.0,
    -2147483648.5,
    -2147483649.0,
    4294967295.0,
    4294967296.0,
    4294967297.0,
    4279312947.0 /* 0xFF112233 */,
    1073741823.0,
    1073741824.0,
    1073741825.0,
    536870912.0,
    46341,
    32768,
    65537,
    9007199254740992.0,
    9007199254740994.0,
    9223372036854775807.0,
    -9223372036854775808.0,
    9223372036854777856.0,
    -9223372036854777856.0,
    18446744073709551616.0,
    1e19,
    -1e19,
    1e30,
    12345.678,
    1.0000000000000002,
    0.9999999999999999,
    1e-5,
    0.01,
    -1e-5,
};
constexpr size_t kSpecialCount = sizeof kSpecial / sizeof kSpecial[0];

// Strings that Lua may or may not read as numbers (Lua 5.1 converts with
// strtod, which also takes "nan", "inf" and hexadecimal forms).
const char* const kStrings[] = {
    "",         " ",          "abc",        "12abc",       "0x",         "1e",
    "--1",      "true",       "nil",        "640",         "  480  ",    "-0",
    "0x10",     "0x7fffffff", "0xffffffff", "0x100000000", "0xFF112233", "1e400",
    "-1e400",   "nan",        "-nan",       "inf",         "-inf",       "infinity",
    "nan(123)", "0x1p4",      "2147483648", "-2147483649", "4294967296", "9223372036854775808",
    "1e19",     "255.9",      "37.9",       "-2.9",        "1e-320",     "100",
    "200",      "5",          "\t17\n",
};
constexpr size_t kStringCount = sizeof kStrings / sizeof kStrings[0];

// A drawing that a script would plausibly ask for: the value an argument of
// LineExt takes when the input says "natural".
const double kNaturalLineExt[18] = {
    0,        0, 0, 0,
    5,         // lineLength
    255,       // levelHigh
    0,         // levelLow
    1,         // directionThreshold
    100,       // strengthGamma
    0,         // lineCut
    0,         // solidColor (read as a flag: a number is true)
    50,        // imageColorMix
    0,         // backgroundTransparency
    0x102030,  // lineColor
    0xFFFFFF,  // backgroundColor
    1,         // mergeMode
    100,       // outputGamma
    255,       // directionMask
};

enum Kind : uint8_t {
    kNatural,
    kNaturalDelta,
    kNil,
    kFalse,
    kTrue,
    kSpecialNumber,
    kInt8,
    kInt16,
    kInt32,
    kRawDouble,
    kInt64,
    kNumericString,
    kOtherString,
    kTable,
    kCFunction,
    kLuaFunction,
    kThread,
    kFullUserdata,
    kLightUserdata,
    kNullLight,
    kReuseBlock,
    kModuleTable,
    kKindCount
};

struct ArgSpec {
    uint8_t kind;
    uint8_t a = 0, b = 0, c = 0;  // small payloads
    uint64_t wide = 0;            // numeric payloads
    bool IsBlock() const {
        return kind == kFullUserdata || kind == kLightUserdata || kind == kNullLight || kind == kReuseBlock;
    }
};

struct CallSpec {
    int fn;  // 0 SetPublicImage, 1 SetMapImage, 2 LineExt
    std::vector<ArgSpec> args;
};

struct Sequence {
    int threadsA, threadsB;
    int32_t width, height;  // the image size the sequence mostly uses
    std::vector<CallSpec> calls;
};

const char* const kFunctionNames[3] = {"SetPublicImage", "SetMapImage", "LineExt"};

ArgSpec DecodeArg(Reader& in, int position) {
    ArgSpec s;
    s.kind = static_cast<uint8_t>(in.Byte() % kKindCount);
    switch (s.kind) {
        case kNaturalDelta:
        case kSpecialNumber:
        case kInt8:
        case kNumericString:
        case kOtherString:
        case kTable:
        case kReuseBlock:
            s.a = in.Byte();
            break;
        case kInt16:
            s.wide = in.U16();
            break;
        case kInt32:
            s.wide = in.U32();
            break;
        case kRawDouble:
        case kInt64:
            s.wide = in.U64();
            break;
        case kFullUserdata:
        case kLightUserdata:
            s.a = in.Byte();  // size (full) or misalignment (light)
            s.b = in.Byte();  // fill mode
            s.c = in.Byte();  // fill seed
            break;
        default:
            break;
    }
    // The first argument of each function is the pixels: a natural one is an
    // exactly fitting block, filled as the delta byte says.
    if (position == 1 && (s.kind == kNatural || s.kind == kNaturalDelta)) {
        s.b = s.kind == kNaturalDelta ? s.a : 0;
        s.a = 0;
        s.c = 0;
        s.kind = kFullUserdata;
    }
    return s;
}

Sequence Decode(const uint8_t* data, size_t size) {
    Reader in(data, size);
    Sequence seq;
    const uint8_t t = in.Byte();
    // One thread gives the reference; any split of the work must match it.
    seq.threadsA = 1;
    seq.threadsB = 2 + t % 2;
    // Small images keep an input well under a millisecond; larger ones, up to
    // kMaxPixels, come from sizes given as numbers.
    seq.width = (in.Byte() + 8) % 25;
    seq.height = (in.Byte() + 6) % 25;
    const int calls = 1 + (in.Byte() + 2) % 8;
    for (int c = 0; c < calls; ++c) {
        CallSpec call;
        call.fn = (c + in.Byte()) % 3;  // all zeros: SetPublicImage, SetMapImage, LineExt, ...
        const int natural = call.fn == 2 ? 17 : 3;
        const uint8_t n = in.Byte();
        const int count = n < 160 ? natural : n % 21;
        for (int i = 1; i <= count; ++i) call.args.push_back(DecodeArg(in, i));
        seq.calls.push_back(call);
    }
    return seq;
}

// ---------------------------------------------------------------- pixel blocks

// Sizes given as numbers reach this many pixels: a drawing of that size takes
// a few milliseconds under the sanitizers, against a fraction of one at 24 x 24.
constexpr uint32_t kMaxPixels = 4096;

struct Block {
    bool full;        // full userdata (measured) or light userdata
    uint8_t* data;    // what the module receives
    size_t size;      // lua_objlen for a full one, the bytes it covers for a light one
    uint8_t* region;  // the watched memory: guards, any header, the data
    size_t regionSize;
    size_t dataOffset;  // data - region
    int anchor;         // index in the anchor table (full userdata)
    uint8_t* owned;     // malloc'ed storage of a light block
};

KV_FUZZ_PLAIN void FillPixels(uint8_t* p, size_t n, uint8_t mode, uint8_t seed, uint32_t salt, int32_t width,
                              const std::vector<Block>& pool) {
    Rng rng(0x9E3779B9u ^ (seed * 0x01000193u) ^ (salt * 0x85EBCA6Bu));
    const size_t pixels = n / 4;
    switch (mode % 8) {
        case 0:  // noise
            for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(rng.Next());
            break;
        case 1: {  // one colour
            uint32_t colour = rng.Next();
            for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(colour >> (8 * (i % 4)));
            break;
        }
        case 2: {  // dark strokes along the eight directions on opaque white
            std::memset(p, 0xFF, n);
            static const int steps[8][2] = {{0, 1}, {1, 0}, {1, 1}, {-1, 1}, {2, 1}, {1, 2}, {-1, 2}, {-2, 1}};
            const int64_t w = width > 0 ? width : 1;
            const int64_t h = static_cast<int64_t>(pixels) / w;
            if (h == 0) break;
            const int strokes = 1 + rng.Next() % 6;
            for (int s = 0; s < strokes; ++s) {
                int64_t x = rng.Next() % w, y = rng.Next() % h;
                const int* st = steps[rng.Next() % 8];
                const int len = 2 + rng.Next() % 24;
                const uint8_t ink = static_cast<uint8_t>(rng.Next() % 160);
                for (int k = 0; k < len && x >= 0 && x < w && y >= 0 && y < h; ++k) {
                    uint8_t* px = p + 4 * (y * w + x);
                    px[0] = px[1] = px[2] = ink;
                    x += st[0];
                    y += st[1];
                }
            }
            break;
        }
        case 3: {  // an earlier block, a little darker here and there
            if (pool.empty()) {
                std::memset(p, 0x80, n);
                break;
            }
            const Block& prev = pool.back();
            const size_t m = prev.size < n ? prev.size : n;
            std::memcpy(p, prev.data, m);
            std::memset(p + m, 0xFF, n - m);
            for (size_t i = 0; i < pixels; ++i)
                if (rng.Next() % 5 == 0)
                    for (int c = 0; c < 3; ++c) p[4 * i + c] = static_cast<uint8_t>(p[4 * i + c] / 2);
            break;
        }
        case 4:
            std::memset(p, 0, n);
            break;
        case 5:
            std::memset(p, 0xFF, n);
            break;
        case 6:  // gradient
            for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>((i / 4) * (1 + seed % 7) + (i % 4) * 40);
            break;
        default:  // sparse dots
            std::memset(p, 0xFF, n);
            for (size_t i = 0; i < pixels; ++i)
                if (rng.Next() % 9 == 0) p[4 * i] = p[4 * i + 1] = p[4 * i + 2] = static_cast<uint8_t>(rng.Next());
            break;
    }
    if (mode & 8) {  // transparent pixels too (map weight 765, no strength)
        for (size_t i = 0; i < pixels; ++i) {
            uint32_t r = rng.Next() % 3;
            p[4 * i + 3] = r == 0 ? 0 : r == 1 ? 255 : static_cast<uint8_t>(rng.Next());
        }
    }
}

// ---------------------------------------------------------------- the model
//
// What the calling rules, the record rules and the safe forms let each call
// do, worked out independently of the module from the values on the stack.

int32_t IntegerRule(double v) {
    if (std::isnan(v)) return 0;
    double t = std::trunc(v);
    if (t > 2147483647.0) t = 2147483647.0;
    if (t < -2147483648.0) t = -2147483648.0;
    return static_cast<int32_t>(t);
}

// The byte count of a width × height image, or -1 when the sizes are refused.
int64_t ImageBytes(int32_t w, int32_t h) {
    if (w < 0 || h < 0) return -1;
    const uint64_t bytes = static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * 4u;
    return bytes > 0xFFFFFFFFull ? -1 : static_cast<int64_t>(bytes);
}

struct ModelRecord {
    bool storage = false;
    int32_t width = 0, height = 0;
};

struct PointerArg {
    const uint8_t* data = nullptr;
    bool measured = false;
    size_t size = 0;
    int block = -1;
};

bool Covers(const PointerArg& p, int64_t bytes) {
    if (bytes == 0) return true;
    if (p.data == nullptr) return false;
    return !p.measured || p.size >= static_cast<uint64_t>(bytes);
}

// ---------------------------------------------------------------- one run

struct Trace {
    std::vector<uint8_t> bytes;
    void Put(const void* p, size_t n) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        bytes.insert(bytes.end(), b, b + n);
    }
    template <typename T>
    void Put(T v) {
        Put(&v, sizeof v);
    }
};

int Dummy(lua_State*) { return 0; }

class Run {
  public:
    Run(const Sequence& seq) : seq_(seq) {}
    ~Run() {
        if (L_ != nullptr) lua_close(L_);
        for (Block& b : pool_) std::free(b.owned);
        if (heap_.head.next != &heap_.head) Fail("the Lua state left blocks behind");
    }

    Trace Go(int threads) {
        omp_set_num_threads(threads);
        kv::ReleaseAfterDrawing();
        Open();
        for (size_t c = 0; c < seq_.calls.size(); ++c) Call(static_cast<int>(c), seq_.calls[c]);
        // What the sequence left stored is part of its result.
        PutRecord(kv::PublicImage, 4);
        PutRecord(kv::MapImage, 4);
        kv::ReleaseAfterDrawing();
        return std::move(trace_);
    }

  private:
    static constexpr int kModule = 1;   // stack slot of the module table
    static constexpr int kAnchors = 2;  // stack slot of the table keeping userdata alive

    void Open() {
        L_ = lua_newstate(LuaAlloc, &heap_);
        if (L_ == nullptr) Fail("no Lua state");
        // No collection may touch an object's header while it is watched byte
        // for byte; a short sequence needs no collection anyway.
        lua_gc(L_, LUA_GCSTOP, 0);
        lua_pushcfunction(L_, luaopen_Kelvane);
        if (lua_pcall(L_, 0, 1, 0) != 0) Fail("luaopen_Kelvane raised an error");
        if (lua_gettop(L_) != 1 || !lua_istable(L_, kModule)) Fail("luaopen_Kelvane gave no table");
        // Exactly the three functions, also reachable as the global Kelvane.
        int fields = 0;
        lua_pushnil(L_);
        while (lua_next(L_, kModule) != 0) {
            ++fields;
            if (!lua_iscfunction(L_, -1)) Fail("a module field is not a C function");
            lua_pop(L_, 1);
        }
        if (fields != 3) Fail("the module table does not hold exactly three fields");
        for (const char* name : kFunctionNames) {
            lua_getfield(L_, kModule, name);
            if (!lua_iscfunction(L_, -1)) Fail("a module function is missing");
            lua_pop(L_, 1);
        }
        lua_getfield(L_, LUA_GLOBALSINDEX, "Kelvane");
        if (!lua_rawequal(L_, -1, kModule)) Fail("the global Kelvane is not the module table");
        lua_pop(L_, 1);
        lua_newtable(L_);  // kAnchors
    }

    void PutRecord(const kv::StoredRecord& r, size_t unit) {
        trace_.Put(r.width);
        trace_.Put(r.height);
        trace_.Put(static_cast<uint8_t>(r.storage != nullptr));
        if (r.storage != nullptr && r.width > 0 && r.height > 0)
            trace_.Put(r.storage, static_cast<size_t>(r.width) * r.height * unit);
    }

    double NumberArg(const ArgSpec& s, int fn, int position) {
        switch (s.kind) {
            case kNatural:
            case kNaturalDelta: {
                double base = 0;
                if (position == 2)
                    base = seq_.width;
                else if (position == 3)
                    base = seq_.height;
                else if (fn == 2 && position <= 17)
                    base = kNaturalLineExt[position];
                return s.kind == kNatural ? base : base + static_cast<int8_t>(s.a);
            }
            case kSpecialNumber:
                return kSpecial[s.a % kSpecialCount];
            case kInt8:
                return static_cast<int8_t>(s.a);
            case kInt16:
                return static_cast<int16_t>(s.wide);
            case kInt32:
                return static_cast<int32_t>(s.wide);
            case kRawDouble:
                return Bits(s.wide);
            case kInt64:
                return static_cast<double>(static_cast<int64_t>(s.wide));
            default:
                return 0;
        }
    }

    // Pushes a value that is not a pixel block.
    void PushValue(const ArgSpec& s, int fn, int position) {
        switch (s.kind) {
            case kNil:
                lua_pushnil(L_);
                break;
            case kFalse:
                lua_pushboolean(L_, 0);
                break;
            case kTrue:
                lua_pushboolean(L_, 1);
                break;
            case kNumericString: {
                // A number the input could also give directly, written out.
                char text[64];
                const double v = s.a < 128 ? kSpecial[s.a % kSpecialCount]
                                           : (position == 2   ? seq_.width
                                              : position == 3 ? seq_.height
                                                              : static_cast<double>(s.a % 32));
                const char* formats[4] = {"%.17g", " %.17g ", "%a", "%.3f"};
                std::snprintf(text, sizeof text, formats[(s.a >> 5) % 4], v);
                lua_pushstring(L_, text);
                break;
            }
            case kOtherString: {
                const char* text = kStrings[s.a % kStringCount];
                if (s.a >= 240) {
                    lua_pushlstring(L_,
                                    "12\0"
                                    "34",
                                    5);  // an embedded zero
                } else {
                    lua_pushstring(L_, text);
                }
                break;
            }
            case kTable:
                lua_newtable(L_);
                if (s.a & 1) {  // a table with contents and a metatable: still no number, no pointer
                    lua_pushnumber(L_, 640);
                    lua_rawseti(L_, -2, 1);
                    lua_newtable(L_);
                    lua_pushcfunction(L_, Dummy);
                    lua_setfield(L_, -2, "__index");
                    lua_setmetatable(L_, -2);
                }
                break;
            case kCFunction:
                lua_pushcfunction(L_, Dummy);
                break;
            case kLuaFunction:
                if (luaL_loadstring(L_, "return 640") != 0) Fail("could not load a Lua function");
                break;
            case kThread:
                lua_newthread(L_);
                break;
            case kModuleTable:
                lua_pushvalue(L_, kModule);
                break;
            default:
                lua_pushnumber(L_, NumberArg(s, fn, position));
                break;
        }
    }

    // A full userdata block of `size` bytes; its Lua block is watched whole.
    int NewFull(size_t size, uint8_t fillMode, uint8_t seed, int32_t width) {
        uint8_t* data = static_cast<uint8_t*>(lua_newuserdata(L_, size));
        // The userdata's memory block is the last one the state obtained.
        uint8_t* user = heap_.lastUser;
        if (data < user || data + size != user + heap_.lastSize) Fail("cannot locate a userdata block");
        if (lua_objlen(L_, -1) != size) Fail("lua_objlen disagrees with the userdata size");
        FillPixels(data, size, fillMode, seed, static_cast<uint32_t>(pool_.size()), width, pool_);
        Block b{true,
                data,
                size,
                user - kGuard,
                heap_.lastSize + 2 * kGuard,
                static_cast<size_t>(data - (user - kGuard)),
                static_cast<int>(pool_.size()) + 1,
                nullptr};
        lua_pushvalue(L_, -1);
        lua_rawseti(L_, kAnchors, b.anchor);
        pool_.push_back(b);
        return static_cast<int>(pool_.size()) - 1;
    }

    // A light userdata that covers `size` bytes, at an address that may be
    // unaligned, with guard bytes on both sides.
    int NewLight(size_t size, uint8_t misalign, uint8_t fillMode, uint8_t seed, int32_t width) {
        const size_t offset = misalign % 4;
        uint8_t* raw = static_cast<uint8_t*>(std::malloc(kGuard + offset + size + kGuard));
        if (raw == nullptr) Fail("out of memory");
        FillGuard(raw);
        std::memset(raw + kGuard, 0xEE, offset);
        uint8_t* data = raw + kGuard + offset;
        FillGuard(data + size);
        FillPixels(data, size, fillMode, seed, static_cast<uint32_t>(pool_.size()), width, pool_);
        pool_.push_back(Block{false, data, size, raw, kGuard + offset + size + kGuard, kGuard + offset, 0, raw});
        lua_pushlightuserdata(L_, data);
        return static_cast<int>(pool_.size()) - 1;
    }

    void PushBlock(int index) {
        const Block& b = pool_[index];
        if (b.full) {
            lua_rawgeti(L_, kAnchors, b.anchor);
        } else {
            lua_pushlightuserdata(L_, b.data);
        }
    }

    // Pushes a pixel block for an argument. `bytes` is what the call's own
    // width and height ask for (-1 when refused). Returns the pool index, or
    // -1 for a null light userdata.
    int PushBlockArg(const ArgSpec& s, int64_t bytes, int32_t width) {
        const size_t wanted = bytes >= 0 ? static_cast<size_t>(bytes) : 0;
        const bool honestLight = bytes >= 0 && wanted <= 4 * kMaxPixels;
        switch (s.kind) {
            case kNullLight:
                lua_pushlightuserdata(L_, nullptr);
                return -1;
            case kReuseBlock:
                if (!pool_.empty()) {
                    const int index = static_cast<int>(s.a % pool_.size());
                    const Block& b = pool_[index];
                    // A light userdata is trusted to cover the image: reuse it only where it does.
                    if (b.full || (honestLight && b.size >= wanted)) {
                        PushBlock(index);
                        return index;
                    }
                }
                if (honestLight) return NewLight(wanted, s.a, s.a, s.a, width);
                return NewFull(wanted <= 4 * kMaxPixels ? wanted : 4 * kMaxPixels, s.a, s.a, width);
            case kLightUserdata:
                if (honestLight) return NewLight(wanted, s.a, s.b, s.c, width);
                return NewFull(4 * kMaxPixels / 2, s.b, s.c, width);  // too small for those sizes
            default: {  // full userdata, of a size chosen around the one asked for
                size_t size;
                const size_t free = s.a >> 3;
                switch (s.a % 8) {
                    case 0:
                        size = wanted;
                        break;
                    case 1:
                        size = wanted > 0 ? wanted - 1 : 0;
                        break;
                    case 2:
                        size = wanted >= 4 ? wanted - 4 : 0;
                        break;
                    case 3:
                        size = wanted + free;
                        break;
                    case 4:
                        size = 0;
                        break;
                    case 5:
                        size = 4 * free;
                        break;
                    case 6:
                        size = wanted / 2;
                        break;
                    default:
                        size = wanted + 4;
                        break;
                }
                if (size > 4 * kMaxPixels + 64) size = 4 * kMaxPixels + 64;
                return NewFull(size, s.b, s.c, width);
            }
        }
    }

    struct Snapshot {
        std::vector<uint8_t> bytes;
    };

    void Call(int index, const CallSpec& call) {
        const int nargs = static_cast<int>(call.args.size());
        if (!lua_checkstack(L_, nargs + 8)) Fail("no stack");
        const int base = lua_gettop(L_);
        lua_pushnil(L_);  // base + 1: a copy of the last argument
        lua_getfield(L_, kModule, kFunctionNames[call.fn]);
        const int first = base + 3;  // argument 1
        for (int i = 0; i < nargs; ++i) lua_pushnil(L_);
        for (int i = 0; i < nargs; ++i) {
            if (call.args[i].IsBlock()) continue;
            PushValue(call.args[i], call.fn, i + 1);
            lua_replace(L_, first + i);
        }
        // The sizes as the module reads them (a block there reads as 0, like the nil in its place).
        const int32_t w = nargs >= 2 ? IntegerRule(lua_tonumber(L_, first + 1)) : 0;
        const int32_t h = nargs >= 3 ? IntegerRule(lua_tonumber(L_, first + 2)) : 0;
        const int64_t bytes = ImageBytes(w, h);
        std::vector<int> blockOf(nargs, -2);
        for (int i = 0; i < nargs; ++i) {
            if (!call.args[i].IsBlock()) continue;
            blockOf[i] = PushBlockArg(call.args[i], bytes, w);
            lua_replace(L_, first + i);
        }
        if (nargs > 0) {
            lua_pushvalue(L_, first + nargs - 1);
            lua_replace(L_, base + 1);
        }
        const int lastType = nargs > 0 ? lua_type(L_, first + nargs - 1) : LUA_TNIL;
        const double lastNumber = lua_tonumber(L_, base + 1);

        // What the call may do.
        PointerArg pixels;
        if (nargs >= 1 && blockOf[0] >= 0) {
            const Block& b = pool_[blockOf[0]];
            pixels = PointerArg{b.data, b.full, b.size, blockOf[0]};
        }
        const bool argsSane = bytes >= 0 && Covers(pixels, bytes);
        const int64_t n = static_cast<int64_t>(w) * h;
        bool succeeds = false;
        ModelRecord& pub = public_;
        ModelRecord& map = map_;
        switch (call.fn) {
            case 0:
            case 1: {
                ModelRecord& rec = call.fn == 0 ? pub : map;
                if (rec.width == 0 && argsSane) {
                    succeeds = true;
                    rec = ModelRecord{true, w, h};
                }
                break;
            }
            default:
                if (argsSane && pub.storage) {
                    if (static_cast<int64_t>(pub.width) * pub.height < n) {
                        pub = ModelRecord{};
                    } else {
                        succeeds = true;
                        pub = ModelRecord{};
                        map = ModelRecord{};
                    }
                }
                break;
        }

        if (Verbose()) {
            std::fprintf(stderr,
                         "lua_boundary: %d threads, call %d: %s with %d arguments, size %d x %d, "
                         "pixels %s, %s\n",
                         omp_get_max_threads(), index, kFunctionNames[call.fn], nargs, w, h,
                         pixels.block < 0  ? "null"
                         : pixels.measured ? "full userdata"
                                           : "light userdata",
                         succeeds ? "succeeds" : "refuses");
        }

        std::vector<Snapshot> before(pool_.size());
        for (size_t i = 0; i < pool_.size(); ++i)
            before[i].bytes.assign(pool_[i].region, pool_[i].region + pool_[i].regionSize);

        if (lua_pcall(L_, nargs, LUA_MULTRET, 0) != 0) Fail("the call raised a Lua error", index);
        const int results = lua_gettop(L_) - (base + 1);

        // Results: one on success, none on refusal; the one is the last argument, unchanged.
        if (results != (succeeds ? 1 : 0)) {
            std::fprintf(stderr, "lua_boundary: %d results, expected %d\n", results, succeeds ? 1 : 0);
            Fail(succeeds ? "the call did not succeed" : "the call did not refuse", index);
        }
        trace_.Put(static_cast<uint8_t>(call.fn));
        trace_.Put(static_cast<int8_t>(results));
        if (results == 1) {
            const int r = base + 2;
            if (lua_type(L_, r) != lastType) Fail("the result is not the last argument", index);
            if (lastType == LUA_TNUMBER) {
                const double got = lua_tonumber(L_, r);
                if (std::memcmp(&got, &lastNumber, sizeof got) != 0) Fail("the result number changed", index);
                trace_.Put(got);
            } else if (!lua_rawequal(L_, r, base + 1)) {
                Fail("the result is not the last argument", index);
            }
        }

        // Memory: Lua's own blocks, every guard, and only the drawn pixels changed.
        CheckHeap(heap_, index);
        for (size_t i = 0; i < pool_.size(); ++i) {
            const Block& b = pool_[i];
            size_t writable = 0;  // leading data bytes the call may write
            if (call.fn == 2 && succeeds && static_cast<int>(i) == pixels.block) writable = static_cast<size_t>(bytes);
            const uint8_t* was = before[i].bytes.data();
            const uint8_t* now = b.region;
            const size_t wlo = b.dataOffset, whi = b.dataOffset + writable;
            if (std::memcmp(was, now, wlo) != 0 || std::memcmp(was + whi, now + whi, b.regionSize - whi) != 0) {
                for (size_t k = 0; k < b.regionSize; ++k) {
                    if ((k < wlo || k >= whi) && was[k] != now[k]) {
                        std::fprintf(stderr, "lua_boundary: block %zu: byte %zd from its data changed (%02x to %02x)\n",
                                     i, static_cast<ptrdiff_t>(k) - static_cast<ptrdiff_t>(b.dataOffset), was[k],
                                     now[k]);
                        break;
                    }
                }
                Fail(b.full ? "memory around or inside a full userdata changed"
                            : "memory around or inside a light userdata changed",
                     index);
            }
            if (!GuardIntact(b.region) || !GuardIntact(b.region + b.regionSize - kGuard))
                Fail("guard bytes changed", index);
        }
        if (call.fn == 2 && succeeds && pixels.block >= 0) trace_.Put(pixels.data, static_cast<size_t>(bytes));

        // The stored records, as the rules say.
        CheckRecord(kv::PublicImage, pub, "PublicImage", index);
        CheckRecord(kv::MapImage, map, "MapImage", index);
        if (succeeds && call.fn == 0 && bytes > 0 &&
            std::memcmp(kv::PublicImage.storage, pixels.data, static_cast<size_t>(bytes)) != 0)
            Fail("the stored reference is not a copy of the pixels", index);
        if (succeeds && call.fn == 1 && n > 0) {
            const int32_t* weights = static_cast<const int32_t*>(kv::MapImage.storage);
            for (int64_t i = 0; i < n; ++i) {
                const uint8_t* px = pixels.data + 4 * i;
                const int32_t want = px[3] == 0 ? 765 : px[0] + px[1] + px[2];
                if (weights[i] != want) Fail("a stored map weight is wrong", index);
            }
        }
        lua_settop(L_, base);
    }

    void CheckRecord(const kv::StoredRecord& got, const ModelRecord& want, const char* name, int index) {
        if ((got.storage != nullptr) != want.storage || got.width != want.width || got.height != want.height) {
            std::fprintf(stderr, "lua_boundary: %s is (%s, %d, %d), expected (%s, %d, %d)\n", name,
                         got.storage ? "storage" : "null", got.width, got.height, want.storage ? "storage" : "null",
                         want.width, want.height);
            Fail("a stored record breaks the record rules", index);
        }
    }

    const Sequence& seq_;
    GuardedHeap heap_;
    lua_State* L_ = nullptr;
    std::vector<Block> pool_;
    ModelRecord public_, map_;
    Trace trace_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Sequence seq = Decode(data, size);
    Trace a, b;
    {
        Run run(seq);
        a = run.Go(seq.threadsA);
    }
    {
        Run run(seq);
        b = run.Go(seq.threadsB);
    }
    if (a.bytes != b.bytes) {
        size_t at = 0;
        while (at < a.bytes.size() && at < b.bytes.size() && a.bytes[at] == b.bytes[at]) ++at;
        std::fprintf(stderr, "lua_boundary: %d and %d threads differ at trace byte %zu of %zu/%zu\n", seq.threadsA,
                     seq.threadsB, at, a.bytes.size(), b.bytes.size());
        Fail("the result depends on the thread count");
    }
    return 0;
}
