// kelvane_image: image objects for Lua 5.1 scripts, standing in for the host
// application that hands the drawing module its pixel memory. Pixels are
// 32 bits, bytes blue, green, red, alpha, row-major without gaps.
//
//   local image = require "kelvane_image"
//
// Images (pixels.cpp, loading.cpp, saving.cpp):
//   image.load(path)                 PNG, JPEG, WebP or TIFF file -> image,
//                                    turned upright by its EXIF orientation
//   image.decode(bytes [, name])     the same from data in a string -> image
//   image.load_ahead(path)           -> pending, decoded on a thread of its own
//                                    while the script goes on; pending:get()
//                                    -> what image.load would have returned
//   image.new(w, h [, 0xAARRGGBB])   filled image
//   image.from_bytes(bytes, w, h)    image from raw BGRA bytes
//   img:width(), img:height(), img:size()
//   img:pointer()                    light userdata to the pixels, valid while
//                                    the image lives and is not freed
//   img:copy(), img:blur(radius), img:maximum(radius)   (filters in place)
//   img:save(path [, options])       PNG, JPEG, WebP or TIFF by the extension
//                                    -> true, flattened (see Save)
//   image.start_save(img, path [, options])  -> saving, written on a thread of
//                                    its own; saving:wait() -> what img:save
//                                    would have returned
//   image.output_format(path)        "png", "jpeg", "webp", "tiff" or nil, message
//   img:save_png(path), img:bytes(), img:get(x, y), img:set(x, y, b, g, r, a)
//   img:free()                       releases the pixels at once
//
// Frame streams (frame_streams.cpp), for video and many photos: a frame never
// passes through a Lua string.
//   img:read_fd(fd)                  raw pixels from a file descriptor -> true,
//                                    false at the end of the stream, or nil, message
//   img:write_fd(fd)                 raw pixels to a file descriptor -> true | nil, message
//   image.start_read(img, fd), image.start_write(img, fd)  -> transfer, moving
//                                    on a thread of its own; transfer:wait()
//                                    -> what img:read_fd / img:write_fd would
//                                    have returned
//   img:copy_from(other)             the pixels of an image of the same size
//
// For the explorer page (explorer_pixels.cpp):
//   img:rgba_bytes()                 the pixels as bytes red, green, blue, alpha
//   img:encode_png()                 the PNG bytes that img:save_png writes
//
// For command-line tools (tool_helpers.cpp):
//   image.is_directory(path), image.exists(path), image.make_directory(path),
//   image.stderr_is_terminal()
//   image.threads([count])           threads of parallel work, set and read
//   image.clock()                    seconds on a steady clock
//
// An image handed to start_save, start_read or start_write is busy until its
// work is waited for: using it meanwhile is a script mistake.
// Failures that a file or the machine can cause (missing, corrupt, too large,
// out of memory, cannot write) return nil and a message that names the file.
// Lua errors are kept for mistakes in the calling script, such as a string
// given for a radius or the use of a freed image.

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "common/image_object.h"
#include "common/lua_helpers.h"
#include "image/image_module.h"

namespace kv::host::image {
namespace {

const luaL_Reg kFunctions[] = {
    {"load", Load},
    {"decode", Decode},
    {"new", New},
    {"from_bytes", FromBytes},
    {"is_directory", IsDirectory},
    {"exists", Exists},
    {"make_directory", MakeDirectory},
    {"stderr_is_terminal", StderrIsTerminal},
    {"output_format", OutputFormat},
    {"start_save", StartSave},
    {"clock", Clock},
    {"threads", Threads},
    {"load_ahead", LoadAhead},
    {"start_read", StartRead},
    {"start_write", StartWrite},
    {nullptr, nullptr},
};

const luaL_Reg kImageMethods[] = {
    {"width", Width},
    {"height", Height},
    {"size", Size},
    {"pointer", Pointer},
    {"copy", Copy},
    {"blur", Blur},
    {"maximum", Maximum},
    {"save_png", SavePng},
    {"bytes", Bytes},
    {"get", Get},
    {"set", Set},
    {"free", Free},
    {"save", Save},
    {"read_fd", ReadDescriptor},
    {"write_fd", WriteDescriptor},
    {"copy_from", CopyFrom},
    {"rgba_bytes", RgbaBytes},
    {"encode_png", EncodePng},
    {nullptr, nullptr},
};

const luaL_Reg kSavingMethods[] = {{"wait", WaitSaving}, {nullptr, nullptr}};
const luaL_Reg kTransferMethods[] = {{"wait", WaitTransfer}, {nullptr, nullptr}};
const luaL_Reg kPendingMethods[] = {{"get", PendingGet}, {nullptr, nullptr}};

}  // namespace
}  // namespace kv::host::image

extern "C" __attribute__((visibility("default"))) int luaopen_kelvane_image(lua_State* L) {
    using namespace kv::host;
    using namespace kv::host::image;
    RegisterType(L, kImageType, kImageMethods, Collect, ToString);
    RegisterType(L, kSavingType, kSavingMethods, CollectSaving);
    RegisterType(L, kTransferType, kTransferMethods, CollectTransfer);
    RegisterType(L, kPendingType, kPendingMethods, PendingCollect);
    luaL_register(L, "kelvane_image", kFunctions);
    return 1;
}
