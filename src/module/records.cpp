#include "module/records.h"

#include <cstdlib>
#include <cstring>

#include "base/blocks.h"
#include "base/parallel.h"
#include "module/lua_args.h"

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

void ComputeMapWeights(const uint8_t* pixels, int32_t* weights, int64_t count) {
    // Whole pixels read as words (the caller's memory need not be aligned),
    // so that the loop vectorises; bytes 0-2 are the channels, byte 3 alpha.
    KV_PARALLEL_FOR
    for (int64_t i = 0; i < count; ++i) {
        uint32_t px;
        std::memcpy(&px, pixels + 4 * i, 4);
        const int32_t sum = static_cast<int32_t>((px & 255u) + ((px >> 8) & 255u) + ((px >> 16) & 255u));
        weights[i] = (px >> 24) == 0 ? 765 : sum;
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
