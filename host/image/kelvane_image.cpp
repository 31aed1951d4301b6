// kelvane_image: image objects for Lua 5.1 scripts, standing in for the host
// application that hands the drawing module its pixel memory. Pixels are
// 32 bits, bytes blue, green, red, alpha, row-major without gaps.
//
//   local image = require "kelvane_image"
//
// Images (pixels.cpp, loading.cpp, saving.cpp):
//   image.load(path [, limits])      PNG, JPEG, WebP, TIFF or still GIF file
//                                    -> image, turned upright by its EXIF
//                                    orientation; CMYK and YCCK JPEGs (the
//                                    inverted Adobe form too) become RGB; an
//                                    animated GIF is refused (draw it as video)
//   image.decode(bytes [, name [, limits]])  the same from data in a string
//   image.load_ahead(path [, limits])  -> pending, decoded on a thread of its
//                                    own while the script goes on; pending:get()
//                                    -> what image.load would have returned
//   limits = { max_pixels = n, max_memory = bytes }, each absent for none:
//                                    checked from the file's header before
//                                    anything is decoded; over either ->
//                                    nil, "path: WxH pixels need about N to
//                                    decode and draw, more than the M allowed"
//                                    (or the pixel count and its limit). The
//                                    memory compared is the estimated peak
//                                      file bytes + decode bytes + 48 x W x H
//                                    48 bytes a pixel: the image (4), the
//                                    drawing's reference copy (4) and its ten
//                                    blocks (10 x 4); decode bytes: a turning
//                                    copy (4 a pixel) and the format's own
//                                    buffers (codecs/codec.h lists them).
//                                    TIFF strips or tiles that share data, or
//                                    too few bytes for the picture under a
//                                    compression of bounded ratio, are refused
//                                    as bombs whatever the limits.
//   image.available_memory()         bytes the machine has available
//                                    (MemAvailable), or nil
//   image.new(w, h [, 0xAARRGGBB])   filled image
//   image.from_bytes(bytes, w, h)    image from raw BGRA bytes
//   img:width(), img:height(), img:size()
//   img:pointer()                    light userdata to the pixels, valid while
//                                    the image lives and is not freed
//   img:copy(), img:blur(radius), img:maximum(radius)   (filters in place)
//   img:save(path [, options])       PNG, JPEG, WebP or TIFF by the extension
//                                    -> true, flattened (see Save). The file
//                                    appears complete or not at all (written
//                                    under .NAME.XXXXXX, then renamed); it
//                                    replaces an existing file atomically and
//                                    keeps that file's permission bits; a new
//                                    one gets 0666 & ~umask (the mask is read
//                                    once, at require, and never changed)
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
// Signals (here and common/interrupts.h):
//   image.interrupted()              the number of the SIGINT, SIGTERM or
//                                    SIGHUP received, or false. From the first
//                                    save or call of this on, those signals
//                                    remove unfinished saves' temporary files
//                                    at once and are recorded for the script
//                                    to end itself (a second one ends the
//                                    process with 128 + its number); SIGXFSZ
//                                    is ignored, so a write over the size
//                                    limit fails and its file is removed.
//                                    kelvane_video's handlers and these call
//                                    one another, whichever came first.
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

#include "common/file_modes.h"
#include "common/image_object.h"
#include "common/interrupts.h"
#include "common/lua_helpers.h"
#include "image/image_module.h"

namespace kv::host::image {
namespace {

void NoteInterrupt(int) {}

}  // namespace
}  // namespace kv::host::image

KV_HOST_INTERRUPT_HANDLER(kv::host::image::NoteInterrupt);

namespace kv::host::image {

void InstallImageInterrupts() { InstallInterruptHandlers(kelvane_host_interrupt_here); }

// image.interrupted() -> signal number or false. A script that asks is one
// that will end itself on a signal, so asking installs the handlers.
int Interrupted(lua_State* L) {
    InstallImageInterrupts();
    if (InterruptNumber() != 0) {
        lua_pushinteger(L, InterruptNumber());
    } else {
        lua_pushboolean(L, 0);
    }
    return 1;
}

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
    {"interrupted", Interrupted},
    {"available_memory", AvailableMemory},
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
    // The creation mask is read here, once, before this module starts any
    // thread; savers never touch the process's mask.
    CreationMask();
    RegisterType(L, kImageType, kImageMethods, Collect, ToString);
    RegisterType(L, kSavingType, kSavingMethods, CollectSaving);
    RegisterType(L, kTransferType, kTransferMethods, CollectTransfer);
    RegisterType(L, kPendingType, kPendingMethods, PendingCollect);
    luaL_register(L, "kelvane_image", kFunctions);
    return 1;
}
