// kelvane_video: video files for Lua scripts, through FFmpeg's libraries.
//
//   local video = require "kelvane_video"
//   video.output_kind(path [, lossless])   -> description | nil, message
//   reader = video.open(path [, { start = s, duration = s, frames = n, threads = t }])
//   reader:info()        -> { width, height, frames, rate, rate_text, rotation, audio }
//   reader:read(img)     -> pts | false at the end | nil, message
//   writer, note = video.create(path, reader [, { quality = q, lossless = b, threads = t }])
//   (threads: FFmpeg's own threads for decoding or encoding; 0, automatic, by default)
//   writer:write(img, pts) -> true | nil, message
//   writer:finish()      -> true | nil, message   (the file appears only now)
//   writer:abort(), reader:close()
//   video.interrupted()  -> the number of a SIGINT or SIGTERM received, or false
//
// Frames are decoded and converted straight into an image's pixels, and
// encoded straight from them (reading.cpp, writing.cpp). A writer works under
// a temporary name in the output's folder; an unfinished one is removed when
// it is aborted, collected, when the process exits, and on SIGINT or SIGTERM
// (partial_outputs.cpp).

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "common/lua_helpers.h"
#include "video/video.h"

namespace kv::host::video {
namespace {

const luaL_Reg kFunctions[] = {
    {"open", Open},
    {"create", Create},
    {"output_kind", OutputKindLua},
    {"interrupted", Interrupted},
    {"stores_rotation", StoresRotationLua},
    {nullptr, nullptr},
};

const luaL_Reg kReaderMethods[] = {{"info", Info}, {"read", Read}, {"close", CloseReaderLua}, {nullptr, nullptr}};

const luaL_Reg kWriterMethods[] = {{"write", Write}, {"finish", Finish}, {"abort", AbortLua}, {nullptr, nullptr}};

}  // namespace
}  // namespace kv::host::video

extern "C" __attribute__((visibility("default"))) int luaopen_kelvane_video(lua_State* L) {
    using namespace kv::host;
    using namespace kv::host::video;
    // FFmpeg's own log lines would break the tool's one-line messages.
    av_log_set_level(AV_LOG_QUIET);
    RegisterType(L, kReaderType, kReaderMethods, CollectReader);
    RegisterType(L, kWriterType, kWriterMethods, CollectWriter);
    luaL_register(L, "kelvane_video", kFunctions);
    return 1;
}
