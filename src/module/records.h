// The two module-wide stored records: the reference image and the map weights.
// One of each per process, shared by every Lua state that loads the module.
#pragma once

#include <cstdint>

extern "C" {
#include <lua.h>
}

namespace kv {

struct StoredRecord {
    void* storage;   // owned block, or null when empty
    int32_t width;   // 0 when empty
    int32_t height;  // 0 when empty
};

extern StoredRecord PublicImage;  // width × height pixels, bytes B, G, R, A
extern StoredRecord MapImage;     // width × height map weights, 0..765

// Pixels or weights a record holds (never negative: setters refuse negative sizes).
int64_t RecordCount(const StoredRecord& record);

// Release after a completed drawing: the map, then the reference.
void ReleaseAfterDrawing();
// Release after a drawing could not obtain its planes: only the reference.
void ReleaseAfterFailedPlanes();

// Weight of each map pixel: B + G + R, or 765 (white) where alpha is 0.
void ComputeMapWeights(const uint8_t* pixels, int32_t* weights, int64_t count);

int SetPublicImage(lua_State* L);
int SetMapImage(lua_State* L);

}  // namespace kv
