#include "module/records.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/blocks.h"
#include "base/cpu.h"
#include "base/parallel.h"
#include "module/lua_args.h"

#if KV_X86
#include <immintrin.h>
#endif

namespace kv {

StoredRecord PublicImage = {nullptr, 0, 0};
StoredRecord MapImage = {nullptr, 0, 0};

int64_t RecordCount(const StoredRecord& record) { return static_cast<int64_t>(record.width) * record.height; }

// Frees whatever storage the record has, whatever its width: a width-0 record
// still owns its (empty) block.
static void Empty(StoredRecord& record) {
    std::free(record.storage);
    record = StoredRecord{nullptr, 0, 0};
}

void ReleaseAfterDrawing() {
    Empty(MapImage);
    Empty(PublicImage);
}

void ReleaseAfterFailedPlanes() { Empty(PublicImage); }

namespace {

inline int32_t MapWeightOf(uint32_t px) {
    const int32_t sum = static_cast<int32_t>((px & 255u) + ((px >> 8) & 255u) + ((px >> 16) & 255u));
    return (px >> 24) == 0 ? 765 : sum;
}

// Pixels of one iteration of the weights' loop: whole cache lines of both.
constexpr int64_t kWeightSlice = 4096;

void MapWeightsPlain(const uint8_t* pixels, int32_t* weights, int64_t count) {
    // Whole pixels read as words (the caller's memory need not be aligned),
    // so that the loop vectorises; bytes 0-2 are the channels, byte 3 alpha.
    for (int64_t i = 0; i < count; ++i) {
        uint32_t px;
        std::memcpy(&px, pixels + 4 * i, 4);
        weights[i] = MapWeightOf(px);
    }
}

#if KV_X86
// Eight pixels in five operations: the bytes times 1, 1, 1, 0 summed in pairs,
// then the pairs summed, where the baseline form takes a shift and a mask per
// channel of four.
__attribute__((target("avx2"))) void MapWeightsWide(const uint8_t* pixels, int32_t* weights, int64_t count) {
    const __m256i channels = _mm256_set1_epi32(0x00010101);
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i white = _mm256_set1_epi32(765);
    const __m256i zero = _mm256_setzero_si256();
    int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels + 4 * i));
        const __m256i sum = _mm256_madd_epi16(_mm256_maddubs_epi16(px, channels), ones);
        const __m256i clear = _mm256_cmpeq_epi32(_mm256_srli_epi32(px, 24), zero);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(weights + i), _mm256_blendv_epi8(sum, white, clear));
    }
    MapWeightsPlain(pixels + 4 * i, weights + i, count - i);
}
#endif

}  // namespace

void ComputeMapWeights(const uint8_t* pixels, int32_t* weights, int64_t count) {
    const int64_t slices = (count + kWeightSlice - 1) / kWeightSlice;
    const bool wide = UseWideVectors();
    (void)wide;
    KV_PARALLEL_FOR
    for (int64_t k = 0; k < slices; ++k) {
        const int64_t from = k * kWeightSlice, n = std::min<int64_t>(kWeightSlice, count - from);
#if KV_X86
        if (wide) {
            MapWeightsWide(pixels + 4 * from, weights + from, n);
            continue;
        }
#endif
        MapWeightsPlain(pixels + 4 * from, weights + from, n);
    }
}

// The checks both setters share, after their arguments have been read: the
// record is free, the sizes are sane and the pixels cover them. On success the
// record's old (empty) storage is gone and a new block of `bytes` is held.
static bool Store(StoredRecord& record, const PixelArg& source, int32_t width, int32_t height, uint32_t* bytes) {
    if (record.width != 0) return false;
    if (!ImageBytes(width, height, bytes) || !Covers(source, *bytes)) return false;
    Empty(record);
    record.storage = ObtainBlock(*bytes);
    if (record.storage == nullptr) return false;
    record.width = width;
    record.height = height;
    return true;
}

int SetPublicImage(lua_State* L) {
    PixelArg pixels = ReadPointer(L, 1);
    int32_t width = ReadInteger(L, 2);
    int32_t height = ReadInteger(L, 3);

    uint32_t bytes = 0;
    if (!Store(PublicImage, pixels, width, height, &bytes)) return Refuse();
    if (bytes > 0) CopyPixels(PublicImage.storage, pixels.pixels, bytes);
    return Succeed(L);
}

int SetMapImage(lua_State* L) {
    PixelArg pixels = ReadPointer(L, 1);
    int32_t width = ReadInteger(L, 2);
    int32_t height = ReadInteger(L, 3);

    uint32_t bytes = 0;
    if (!Store(MapImage, pixels, width, height, &bytes)) return Refuse();
    ComputeMapWeights(pixels.pixels, static_cast<int32_t*>(MapImage.storage), RecordCount(MapImage));
    return Succeed(L);
}

// Closing the last Lua state unloads the module: nothing it stored may leak.
__attribute__((destructor)) static void FreeRecordsAtUnload() {
    Empty(MapImage);
    Empty(PublicImage);
}

}  // namespace kv
