// The memory blocks a drawing and the stored records live in.
#pragma once

#include <cstdint>

namespace kv {

// A block of `bytes` bytes, freed with std::free; a request for 0 bytes still
// gives a real block. Null when the memory cannot be had.
void* ObtainBlock(uint32_t bytes);

// A parallel copy of `bytes` bytes between blocks that do not overlap.
void CopyPixels(void* to, const void* from, uint32_t bytes);

}  // namespace kv
