// What the files of kelvane_video share: the reader, from which a writer
// also takes the audio it copies, the interrupt flag, the bookkeeping of
// unfinished outputs, and the FFmpeg helpers both directions use.
#pragma once

extern "C" {
#include <lauxlib.h>
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
#include <lua.h>
}

#include <signal.h>

#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/image_object.h"

namespace kv::host::video {

inline constexpr const char* kReaderType = "kelvane_video.Reader";
inline constexpr const char* kWriterType = "kelvane_video.Writer";

// partial_outputs.cpp: the number of the SIGINT, SIGTERM or SIGHUP received, 0 until
// one comes; the handlers (installed once a writer is made); and the list of
// temporary outputs to remove (AddPending gives a slot or -1, DropPending
// takes a slot off the list).
extern volatile sig_atomic_t g_interrupted;
void InstallHandlers();
int AddPending(const std::string& path);
void DropPending(int slot);

// ffmpeg_helpers.cpp
std::string ErrorText(int code);
std::string FileUrl(const char* path);
// Frames over 4-byte pixels that stay the caller's.
bool WrapPixels(AVFrame* f, uint8_t* pixels, int width, int height, AVPixelFormat format);
bool WrapImage(AVFrame* f, ImageObject* image, AVPixelFormat format);
SwsContext* NewScaler(int width, int height, int from, int to, int flags, int threads);

// reading.cpp
struct Reader {
    AVFormatContext* format = nullptr;
    AVCodecContext* decoder = nullptr;
    SwsContext* scaler = nullptr;
    int scaler_format = -1;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    int stream = -1;
    int width = 0, height = 0;  // as handed to the script, after any turn
    // upright: frames are turned `turn` degrees clockwise (0, 90, 180, 270)
    // after conversion, through `turned_pixels`; the decoder's frames are
    // `stored_width` x `stored_height`.
    int turn = 0;
    int stored_width = 0, stored_height = 0;
    std::vector<uint8_t> turned_pixels;
    // Window: frames with a time before `start` are skipped, from `end` on the
    // video is over; `max_frames` 0 means no limit.
    double start = 0, end = INFINITY;
    bool has_start = false;
    int64_t max_frames = 0;
    int64_t delivered = 0;
    int64_t expected = -1;           // frames the header promises for the window, -1 unknown
    bool exact_count = false;        // `expected` is the header's own count, not an estimate
    double expected_end = INFINITY;  // where the header says the window's frames end
    bool demux_done = false, ended = false;
    int64_t next_pts = AV_NOPTS_VALUE;       // for frames without a timestamp
    int64_t delivered_end = AV_NOPTS_VALUE;  // where the last frame handed out ends
    // Packets of the streams a writer carries along (sound, subtitles, data),
    // held for it in demux order.
    bool keep_audio = false;
    std::deque<AVPacket*> audio;
    std::vector<bool> audio_done;  // per input stream: a packet past the window was seen
    std::string path;
    int threads = 0;  // FFmpeg's threads for decoding and converting, 0 automatic
    // Decoding runs a few frames ahead on a thread of its own while the
    // caller draws; decoded frames wait in `ready`. The lock guards `ready`,
    // `audio`, `stop` and the worker's outcome.
    std::thread worker;
    bool started = false;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<AVFrame*> ready;
    bool stop = false;
    int outcome = 1;  // 1 still decoding, 0 ended, -1 failed with `problem`
    std::string problem;
};

inline double StreamTime(const AVStream* s, int64_t pts) { return double(pts) * av_q2d(s->time_base); }

bool IsAudio(const Reader* r, int index);
// Sound, subtitles and data: the streams a writer may take along.
bool IsCarried(const Reader* r, int index);
void ClearAudio(Reader* r);
void StopDecoding(Reader* r);
void HoldAudio(Reader* r, AVPacket* p);
Reader* CheckReader(lua_State* L, int index);

// The Lua functions, registered in kelvane_video.cpp.
int Open(lua_State* L);
int Info(lua_State* L);
int Read(lua_State* L);
int CloseReaderLua(lua_State* L);
int CollectReader(lua_State* L);
int Create(lua_State* L);
int Write(lua_State* L);
int Finish(lua_State* L);
int AbortLua(lua_State* L);
int CollectWriter(lua_State* L);
int OutputKindLua(lua_State* L);
int StoresRotationLua(lua_State* L);
int Interrupted(lua_State* L);

}  // namespace kv::host::video
