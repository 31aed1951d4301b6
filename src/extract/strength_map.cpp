// Checked bit for bit against kv::model::Strength
// (tests/support/models/extract_model.h) in tests/extract/test_extract.cpp.

#include <cstring>

#include "base/parallel.h"
#include "extract/extract.h"

namespace kv {

void ComputeStrengthMap(const int32_t* table, uint32_t* strengthMap, int32_t cutLevel, double e, int32_t width,
                        int32_t height, const uint8_t* pixels, const uint32_t* reference) {
    if (height <= 0 || width <= 0) return;
    const int64_t n = static_cast<int64_t>(width) * height;
    const bool curve = e != 1.0;

    KV_PARALLEL_FOR
    for (int64_t i = 0; i < n; ++i) {
        uint32_t p;
        std::memcpy(&p, pixels + 4 * i, 4);  // the caller's memory need not be aligned
        strengthMap[i] = PixelStrength(reference[i], p, cutLevel, curve, table);
    }
}

}  // namespace kv
