#include <cmath>

#include "base/parallel.h"
#include "extract/extract.h"

namespace kv {

void BuildToneTable(int32_t* table, double e) {
    KV_PARALLEL_FOR
    for (int i = 0; i < kToneEntries; ++i) {
        double x = i * (1.0 / 1024);  // exact: a power of two
        double v = std::pow(x, e) * kFullScaleD;
        // Negative or NaN exponents give values beyond the scale (or NaN):
        // hold them at "no line" instead of converting them.
        table[i] = v >= 0 && v <= kFullScaleD ? static_cast<int32_t>(v) : (v < 0 ? 0 : kFullScale);
    }
}

}  // namespace kv
