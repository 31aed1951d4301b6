// kelvane_video: video files for Lua scripts, through FFmpeg's libraries.
//
//   local video = require "kelvane_video"
//   video.output_kind(path [, lossless])   -> description | nil, message
//   video.stores_rotation(path)            -> true for .mp4 and .mov, false otherwise
//   reader = video.open(path [, { start = s, duration = s, frames = n, threads = t, upright = b }])
//   reader:info()        -> { width, height, frames, rate, rate_text, rotation, turned, audio }
//   reader:read(img)     -> pts | false at the end | nil, message
//   writer, note = video.create(path, reader [, { quality = q, lossless = b, threads = t,
//                               audio = a, even = e, background = 0xRRGGBB }])
//   writer:write(img, pts) -> true | nil, message
//   writer:finish()      -> true | nil, message   (the file appears only now)
//   writer:abort(), reader:close()
//   video.interrupted()  -> the number of the signal received, or false
//
// Options of video.open:
//   start, duration  seconds, or [HH:]MM:SS[.frac]: the part of the video read
//   frames           at most this many frames
//   threads          FFmpeg's own threads for decoding; 0, automatic, by default
//   upright          true: frames are turned by the rotation stored with the
//                    stream before they reach the script, so width and height
//                    are those shown by players. Only quarter turns are made.
// reader:info(): `rotation` is the stored rotation in FFmpeg's sense
// (degrees counter-clockwise), 0 once turned upright; `turned` is the turn
// made, in degrees clockwise (0, 90, 180 or 270).
//
// Options of video.create:
//   quality     1..100 (default 65), onto each lossy encoder's quality scale
//   lossless    true: FFV1 in .mkv
//   threads     FFmpeg's own threads for encoding; 0, automatic, by default
//   audio       what becomes of the sound:
//                 nil       copied where the container holds the codec, else
//                           encoded to its usual codec (Opus for .webm, AAC for
//                           .mp4 and .mov, FLAC for lossless sound into .mkv,
//                           Opus for other sound into .mkv), said in `note`
//                 "copy"    copied; a stream that cannot be is a refusal
//                 "encode"  encoded to the container's usual codec
//                 "none"    left out
//               Before a stream is copied or encoded, its decoder must open
//               and its first packets decode; a stream that fails is left out
//               and said in `note` (a refusal under "copy"). GIF holds no sound.
//   even        for H.264 (4:2:0) of an odd width or height: "pad" (default)
//               adds a column or row of `background`, "crop" drops one; said
//               in `note`
//   background  0xRRGGBB of the padding, default 0xFFFFFF
// Subtitles, data streams and attachments are copied where the container
// holds them; those it does not are said in one line of `note`.
// `note` is nil, or one or more lines joined by newlines, each a different
// thing to say once.
//
// Frames are decoded and converted straight into an image's pixels, and
// encoded straight from them (reading.cpp, writing.cpp). A writer works under
// a temporary name in the output's folder; an unfinished one is removed when
// it is aborted, collected, when the process exits, and on the signals
// partial_outputs.cpp handles. GIF output is made in two passes: the frames
// are packed losslessly (FFV1) into a second temporary file beside the
// output while the palette of them all is counted, then read back and mapped
// onto it at the finish, so memory does not grow with the video's length.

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
