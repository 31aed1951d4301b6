#include "module/line_ext.h"

#include "draw/draw.h"
#include "module/lua_args.h"
#include "module/records.h"

namespace kv {

int LineExt(lua_State* L) {
    const PixelArg pixels = ReadPointer(L, 1);
    const int32_t width = ReadInteger(L, 2);
    const int32_t height = ReadInteger(L, 3);
    DrawingArgs args;
    args.lineLength = ReadInteger(L, 4);
    args.levelHigh = ReadInteger(L, 5);
    args.levelLow = ReadInteger(L, 6);
    args.directionThreshold = ReadInteger(L, 7);
    args.strengthGamma = ReadNumber(L, 8);
    args.lineCut = ReadInteger(L, 9);
    args.solidColor = ReadFlag(L, 10);
    args.imageColorMix = ReadWholeNumber(L, 11);
    args.backgroundTransparency = ReadWholeNumber(L, 12);
    args.lineColor = ReadColor(L, 13);
    args.backgroundColor = ReadColor(L, 14);
    args.mergeMode = ReadInteger(L, 15);
    args.outputGamma = ReadNumber(L, 16);
    args.directionMask = ReadMask(L, 17);

    // Arguments that cannot describe pixel memory change nothing.
    uint32_t bytes = 0;
    if (!ImageBytes(width, height, &bytes) || !Covers(pixels, bytes)) return Refuse();
    if (PublicImage.storage == nullptr) return Refuse();

    const int64_t n = static_cast<int64_t>(width) * height;
    // A reference too small for this image is treated like a drawing that
    // could not obtain its planes: nothing beyond a record is ever read.
    if (RecordCount(PublicImage) < n) {
        ReleaseAfterFailedPlanes();
        return Refuse();
    }
    // A map too small for this image is not applied.
    const int32_t* mapWeights = nullptr;
    if (MapImage.width > 0 && RecordCount(MapImage) >= n) mapWeights = static_cast<const int32_t*>(MapImage.storage);

    if (!Draw(args, pixels.pixels, width, height, static_cast<const uint32_t*>(PublicImage.storage), mapWeights)) {
        ReleaseAfterFailedPlanes();
        return Refuse();
    }
    ReleaseAfterDrawing();
    return Succeed(L);
}

}  // namespace kv
