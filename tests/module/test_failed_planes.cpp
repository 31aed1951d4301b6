// A drawing whose working planes cannot be obtained, tested for real in a
// child process with a lowered address-space limit. The child is exec'd at
// once after the fork: the thread runtime of this process is not fork-safe.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>

#include "address_space.h"
#include "lua_state.h"
#include "module/records.h"

namespace {

TEST(FailedPlaneRequest, ReleasesTheReferenceKeepsTheMapAndWritesNothing) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit under an address-space limit";
#endif
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        execl(KV_FAILED_PLANES_CHILD, KV_FAILED_PLANES_CHILD, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "the child cannot run in this build";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed step (see the child's message above)";
}

using kvtest::AddressSpace;

// Ten blocks of 512 MiB are more than a whole 32-bit address space, so no
// limit is needed: the drawing is refused like any other that cannot obtain
// its planes, writes nothing, and gives back every block it did obtain.
TEST(FailedPlaneRequest, TenBlocksBeyondA32BitAddressSpaceAreRefusedAndGivenBack) {
    if (sizeof(void*) != 4) GTEST_SKIP() << "a 64-bit address space holds these blocks: the drawing would be made";
    constexpr int32_t kW = 16384, kH = 8192;
    const size_t bytes = size_t{kW} * kH * 4;
    // Untouched pages read as zero and cost no memory; the first and last rows
    // hold a pattern.
    void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(block, MAP_FAILED);
    uint32_t* px = static_cast<uint32_t*>(block);
    const size_t last = size_t{kH - 1} * kW;
    for (size_t x = 0; x < kW; ++x) {
        px[x] = 0xFF000000u | static_cast<uint32_t>(x * 2654435761u >> 8);
        px[last + x] = 0x80FFFFFFu ^ static_cast<uint32_t>(x);
    }
    const auto untouched = [&] {
        for (size_t x = 0; x < kW; ++x) {
            if (px[x] != (0xFF000000u | static_cast<uint32_t>(x * 2654435761u >> 8))) return false;
            if (px[last + x] != (0x80FFFFFFu ^ static_cast<uint32_t>(x))) return false;
        }
        for (size_t i = kW; i < last; ++i) {
            if (px[i] != 0) return false;
        }
        return true;
    };

    {
        kvtest::LuaState lua;
        lua.SetLight("img", block);
        const std::string size = std::to_string(kW) + ", " + std::to_string(kH);
        ASSERT_EQ(lua.Results("K.SetPublicImage(img, " + size + ")"), 1) << "the reference itself did not fit";
        const long long held = AddressSpace();
        ASSERT_GT(held, 0);

        EXPECT_EQ(lua.Results(kvtest::DrawArgs().Call("img", kW, kH)), 0);
        EXPECT_EQ(kv::PublicImage.storage, nullptr);
        EXPECT_EQ(kv::PublicImage.width, 0);
        EXPECT_TRUE(untouched()) << "a refused drawing wrote pixels";
        // The reference is gone, and not one block of the planes stayed.
        EXPECT_LT(AddressSpace(), held - static_cast<long long>(bytes) + (64ll << 20));

        // The module draws again.
        std::vector<uint32_t> small(64 * 48, 0xFF808080u);
        lua.SetLight("small", small.data());
        ASSERT_EQ(lua.Results("K.SetPublicImage(small, 64, 48)"), 1);
        EXPECT_EQ(lua.Results(kvtest::DrawArgs().Call("small", 64, 48)), 1);
        EXPECT_EQ(small[0], kvtest::kDefaultLineColor);
    }
    munmap(block, bytes);
}

}  // namespace
