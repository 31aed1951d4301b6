#include "base/blocks.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "base/parallel.h"

namespace kv {

// Large blocks are asked for on 2 MiB boundaries and marked for huge pages:
// first touching a fresh 4 KiB page costs microseconds, and a drawing touches
// megabytes of fresh blocks on every call. Where there is no such advice the
// block is an ordinary one.
void* ObtainBlock(uint32_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr size_t kHugePage = size_t{2} << 20;
    if (bytes >= kHugePage) {
        // Rounded in 64 bits: with a 32-bit size_t the sum would wrap to a
        // tiny block. A rounded size beyond size_t cannot be had at all.
        const uint64_t rounded = (uint64_t{bytes} + kHugePage - 1) & ~uint64_t{kHugePage - 1};
        if (rounded > SIZE_MAX) return nullptr;
        void* block = std::aligned_alloc(kHugePage, static_cast<size_t>(rounded));
        if (block != nullptr) madvise(block, rounded, MADV_HUGEPAGE);
        return block;
    }
#endif
    return std::malloc(bytes == 0 ? 1 : bytes);
}

void CopyPixels(void* to, const void* from, uint32_t bytes) {
    // Slices of whole cache lines, so that each thread first-touches its own pages.
    constexpr int64_t kSlice = int64_t{1} << 16;
    const int64_t slices = (static_cast<int64_t>(bytes) + kSlice - 1) / kSlice;
    KV_PARALLEL_FOR
    for (int64_t k = 0; k < slices; ++k) {
        const int64_t begin = k * kSlice;
        const int64_t length = std::min<int64_t>(kSlice, bytes - begin);
        std::memcpy(static_cast<uint8_t*>(to) + begin, static_cast<const uint8_t*>(from) + begin,
                    static_cast<size_t>(length));
    }
}

}  // namespace kv
