// Runs in a process of its own: makes the working planes of a drawing truly
// unobtainable by lowering the address-space limit, then checks what LineExt
// leaves behind. Exit status 0 means every check held, 77 that the check
// cannot run in this build; any other status names the failed step.
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "address_space.h"
#include "lua_state.h"
#include "module/records.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KV_UNDER_ASAN 1
#endif

// The plain build links this program with LeakSanitizer: a refused block must
// come back as null here too, not end the program.
extern "C" const char* __lsan_default_options() { return "allocator_may_return_null=1"; }

namespace {

constexpr int kSkip = 77;

#if !defined(KV_UNDER_ASAN)
constexpr int kW = 1024, kH = 1024;  // 4 MiB a plane, 40 MiB for the ten

int Fail(int step, const char* what) {
    std::fprintf(stderr, "failed planes, step %d: %s\n", step, what);
    return step;
}

using kvtest::AddressSpace;
#endif

}  // namespace

int main() {
#if defined(KV_UNDER_ASAN)
    // The sanitizer's shadow memory cannot live under a small address limit.
    return kSkip;
#else
    kvtest::LuaState lua;
    std::vector<uint32_t> reference = kvtest::StrokeReference(kW, kH);
    std::vector<uint32_t> map = kvtest::HalfBlackMap(kW, kH);
    std::vector<uint32_t> img(reference.size());
    lua.SetLight("ref", reference.data());
    lua.SetLight("map", map.data());
    lua.SetLight("img", img.data());
    const std::string draw = kvtest::DrawArgs().Set(4, "5").Call("img", kW, kH);

    // The drawings with and without the map, made first so that the thread
    // pool exists before the limit is lowered.
    img.assign(img.size(), 0xFFFFFFFFu);
    if (lua.Results("K.SetPublicImage(ref, 1024, 1024)") != 1) return Fail(1, "SetPublicImage");
    if (lua.Results("K.SetMapImage(map, 1024, 1024)") != 1) return Fail(2, "SetMapImage");
    if (lua.Results(draw) != 1) return Fail(3, "drawing with the map");
    const std::vector<uint32_t> withMap = img;

    img.assign(img.size(), 0xFFFFFFFFu);
    if (lua.Results("K.SetPublicImage(ref, 1024, 1024)") != 1) return Fail(4, "SetPublicImage");
    if (lua.Results(draw) != 1) return Fail(5, "drawing without a map");
    if (img == withMap) return Fail(6, "the fixture does not show the map");

    // Store both images, then leave room for about two planes only.
    img.assign(img.size(), 0xFFFFFFFFu);
    if (lua.Results("K.SetPublicImage(ref, 1024, 1024)") != 1) return Fail(7, "SetPublicImage");
    if (lua.Results("K.SetMapImage(map, 1024, 1024)") != 1) return Fail(8, "SetMapImage");
    void* mapStorage = kv::MapImage.storage;
    const std::vector<uint32_t> before = img;

    rlimit saved{};
    if (getrlimit(RLIMIT_AS, &saved) != 0) return Fail(9, "getrlimit");
    const long long used = AddressSpace();
    if (used < 0) return Fail(10, "/proc/self/statm");
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(used + 10ll * 1024 * 1024);
    if (setrlimit(RLIMIT_AS, &tight) != 0) return Fail(11, "setrlimit");

    const int results = lua.Results(draw);
    const bool publicEmpty =
        kv::PublicImage.storage == nullptr && kv::PublicImage.width == 0 && kv::PublicImage.height == 0;
    const bool mapHeld = kv::MapImage.storage == mapStorage && kv::MapImage.width == kW;
    const int again = lua.Results(draw);
    const int mapAgain = lua.Results("K.SetMapImage(map, 1024, 1024)");

    if (setrlimit(RLIMIT_AS, &saved) != 0) return Fail(12, "restoring the limit");
    if (results != 0) return Fail(13, "LineExt was not refused under the limit");
    if (img != before) return Fail(14, "pixels were written");
    if (!publicEmpty) return Fail(15, "the reference image was not released");
    if (!mapHeld) return Fail(16, "the map image was not kept");
    if (again != 0) return Fail(17, "a second LineExt was not refused");
    if (mapAgain != 0) return Fail(18, "SetMapImage was accepted over the held map");

    // With room again, the next drawing still uses the old map.
    if (lua.Results("K.SetPublicImage(ref, 1024, 1024)") != 1) return Fail(19, "SetPublicImage");
    if (lua.Results(draw) != 1) return Fail(20, "drawing after the failure");
    if (img != withMap) return Fail(21, "the drawing did not use the held map");
    if (kv::MapImage.storage != nullptr || kv::PublicImage.storage != nullptr)
        return Fail(22, "records not released after the drawing");
    return 0;
#endif
}
