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
//
// Frames are decoded and converted straight into an image's pixels, and
// encoded straight from them. A writer works under a temporary name in the
// output's folder; an unfinished one is removed when it is aborted,
// collected, when the process exits, and on SIGINT or SIGTERM.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libswscale/swscale.h>
}

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/image_object.h"
#include "common/lua_helpers.h"

namespace {

using kv::host::CheckLiveImage;
using kv::host::ImageObject;

const char* const kReaderType = "kelvane_video.Reader";
const char* const kWriterType = "kelvane_video.Writer";

// ---------------------------------------------------------------------------
// Interrupts and temporary files.

volatile sig_atomic_t g_interrupted = 0;

// Temporary outputs not yet renamed into place; removed at exit and on a
// second interrupt. Fixed storage, so the signal handler touches no heap.
constexpr int kMaxPending = 16;
char g_pending[kMaxPending][4096];
volatile sig_atomic_t g_pending_used[kMaxPending];

void RemovePending() {
  for (int i = 0; i < kMaxPending; ++i) {
    if (g_pending_used[i]) {
      unlink(g_pending[i]);
      g_pending_used[i] = 0;
    }
  }
}

void OnSignal(int signal_number) {
  if (g_interrupted) {
    // A second interrupt: the script is not getting back to us; leave nothing.
    RemovePending();
    _exit(128 + signal_number);
  }
  g_interrupted = signal_number;
}

void InstallHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::atexit(RemovePending);
}

int AddPending(const std::string& path) {
  if (path.size() >= sizeof g_pending[0]) return -1;
  for (int i = 0; i < kMaxPending; ++i) {
    if (!g_pending_used[i]) {
      std::memcpy(g_pending[i], path.c_str(), path.size() + 1);
      g_pending_used[i] = 1;
      return i;
    }
  }
  return -1;
}

void DropPending(int slot) {
  if (slot >= 0) g_pending_used[slot] = 0;
}

std::string ErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, text, sizeof text);
  return text;
}

// FFmpeg reads names with a protocol prefix ("concat:", "http:") as URLs;
// "file:" makes every name an ordinary file, whatever it holds.
std::string FileUrl(const char* path) { return std::string("file:") + path; }

std::string Lower(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Extension(const char* path) {
  const char* slash = std::strrchr(path, '/');
  const char* base = slash ? slash + 1 : path;
  const char* dot = std::strrchr(base, '.');
  return dot ? Lower(dot + 1) : std::string();
}

// ---------------------------------------------------------------------------
// Output kinds.

enum class Codec { kH264, kFfv1, kVp9, kGif };

struct OutputKind {
  const char* muxer;
  Codec codec;
  const char* encoder;
  const char* description;
};

bool ChooseOutput(const char* path, bool lossless, OutputKind& kind, std::string& problem) {
  const std::string ext = Extension(path);
  if (ext == "mp4" || ext == "mov") {
    kind = {ext == "mp4" ? "mp4" : "mov", Codec::kH264, "libx264", "H.264"};
  } else if (ext == "mkv") {
    kind = lossless ? OutputKind{"matroska", Codec::kFfv1, "ffv1", "lossless FFV1"}
                    : OutputKind{"matroska", Codec::kH264, "libx264", "H.264"};
  } else if (ext == "webm") {
    kind = {"webm", Codec::kVp9, "libvpx-vp9", "VP9"};
  } else if (ext == "gif") {
    kind = {"gif", Codec::kGif, "gif", "GIF"};
  } else {
    problem = "'." + ext + "' is not a video type; name the output .mp4, .mov, .mkv, .webm or .gif";
    return false;
  }
  if (lossless && kind.codec != Codec::kFfv1) {
    problem = "--lossless needs an .mkv output";
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Reading.

struct Reader {
  AVFormatContext* format = nullptr;
  AVCodecContext* decoder = nullptr;
  SwsContext* scaler = nullptr;
  int scaler_format = -1;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  int stream = -1;
  int width = 0, height = 0;
  // Window: frames with a time before `start` are skipped, from `end` on the
  // video is over; `max_frames` 0 means no limit.
  double start = 0, end = INFINITY;
  bool has_start = false;
  int64_t max_frames = 0;
  int64_t delivered = 0;
  int64_t expected = -1;  // frames the header promises for the window, -1 unknown
  bool exact_count = false;  // `expected` is the header's own count, not an estimate
  double expected_end = INFINITY;  // where the header says the window's frames end
  bool demux_done = false, ended = false;
  int64_t next_pts = AV_NOPTS_VALUE;  // for frames without a timestamp
  int64_t delivered_end = AV_NOPTS_VALUE;  // where the last frame handed out ends
  // Audio packets held for a writer, in demux order.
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

constexpr size_t kDecodeAhead = 3;

void ClearAudio(Reader* r) {
  std::lock_guard<std::mutex> hold(r->lock);
  for (AVPacket* p : r->audio) av_packet_free(&p);
  r->audio.clear();
}

void StopDecoding(Reader* r) {
  if (r->started) {
    {
      std::lock_guard<std::mutex> hold(r->lock);
      r->stop = true;
    }
    r->changed.notify_all();
    r->worker.join();
    r->started = false;
  }
  for (AVFrame* f : r->ready) av_frame_free(&f);
  r->ready.clear();
}

void CloseReader(Reader* r) {
  StopDecoding(r);
  ClearAudio(r);
  sws_freeContext(r->scaler);
  r->scaler = nullptr;
  av_frame_free(&r->frame);
  av_packet_free(&r->packet);
  avcodec_free_context(&r->decoder);
  avformat_close_input(&r->format);
}

double StreamTime(const AVStream* s, int64_t pts) { return double(pts) * av_q2d(s->time_base); }

bool IsAudio(const Reader* r, int index) {
  return r->format->streams[index]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
}

// Keeps an audio packet that falls inside the window, and notes when a
// stream has passed the window's end.
void HoldAudio(Reader* r, AVPacket* p) {
  const AVStream* s = r->format->streams[p->stream_index];
  const int64_t ts = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
  std::lock_guard<std::mutex> hold(r->lock);
  if (ts != AV_NOPTS_VALUE) {
    const double t = StreamTime(s, ts);
    if (t >= r->end) {
      r->audio_done[p->stream_index] = true;
      return;
    }
    if (r->has_start && t < r->start) return;
  }
  AVPacket* held = av_packet_clone(p);
  if (held) r->audio.push_back(held);
}

// Next packet into the decoder, or the end of the input. Returns 0, or a
// negative error with `problem` set.
int FeedDecoder(Reader* r, std::string& problem) {
  while (true) {
    int code = av_read_frame(r->format, r->packet);
    if (code == AVERROR_EOF) {
      r->demux_done = true;
      avcodec_send_packet(r->decoder, nullptr);
      return 0;
    }
    if (code < 0) {
      problem = "cannot read: " + ErrorText(code);
      return code;
    }
    if (r->packet->stream_index == r->stream) {
      code = avcodec_send_packet(r->decoder, r->packet);
      av_packet_unref(r->packet);
      // Damaged packets are skipped, as players do; a short video shows up
      // in the frame count instead.
      if (code < 0 && code != AVERROR_INVALIDDATA && code != AVERROR(EAGAIN)) {
        problem = "cannot decode: " + ErrorText(code);
        return code;
      }
      return 0;
    }
    if (r->keep_audio && IsAudio(r, r->packet->stream_index)) HoldAudio(r, r->packet);
    av_packet_unref(r->packet);
  }
}

// The next frame of the window, its timestamp in `pts`: 1, 0 at the end, or
// -1 with `problem`. Runs on the decoding thread.
int DecodeNext(Reader* r, AVFrame*& out, std::string& problem) {
  const AVStream* s = r->format->streams[r->stream];
  while (true) {
    int code = avcodec_receive_frame(r->decoder, r->frame);
    if (code == AVERROR(EAGAIN)) {
      if (r->demux_done) return 0;
      if (FeedDecoder(r, problem) < 0) return -1;
      continue;
    }
    if (code == AVERROR_EOF) return 0;
    if (code < 0) {
      problem = "cannot decode: " + ErrorText(code);
      return -1;
    }
    int64_t t = r->frame->best_effort_timestamp;
    if (t == AV_NOPTS_VALUE) t = r->next_pts != AV_NOPTS_VALUE ? r->next_pts : 0;
    const int64_t step = r->frame->pkt_duration > 0 ? r->frame->pkt_duration : 1;
    r->next_pts = t + step;
    const double time = StreamTime(s, t);
    if (r->has_start && time < r->start - 1e-6) {
      av_frame_unref(r->frame);
      continue;
    }
    if (time >= r->end - 1e-6) {
      av_frame_unref(r->frame);
      return 0;
    }
    if (r->frame->width != r->width || r->frame->height != r->height) {
      av_frame_unref(r->frame);
      problem = "the frame size changes inside the video, which is not supported";
      return -1;
    }
    out = av_frame_alloc();
    if (!out) {
      av_frame_unref(r->frame);
      problem = "out of memory";
      return -1;
    }
    av_frame_move_ref(out, r->frame);
    out->pts = t;
    out->pkt_duration = step;
    return 1;
  }
}

void DecodeAhead(Reader* r) {
  while (true) {
    {
      std::unique_lock<std::mutex> hold(r->lock);
      r->changed.wait(hold, [r] { return r->stop || r->ready.size() < kDecodeAhead; });
      if (r->stop) return;
    }
    AVFrame* frame = nullptr;
    std::string problem;
    const int got = DecodeNext(r, frame, problem);
    {
      std::lock_guard<std::mutex> hold(r->lock);
      if (got == 1) {
        r->ready.push_back(frame);
      } else {
        r->outcome = got;
        r->problem = problem;
      }
    }
    r->changed.notify_all();
    if (got != 1) return;
  }
}

// Wraps caller memory as a frame buffer; the memory stays the caller's.
void NoFree(void*, uint8_t*) {}

bool WrapImage(AVFrame* f, ImageObject* image, AVPixelFormat format) {
  const size_t bytes = size_t(image->block.width) * size_t(image->block.height) * 4;
  f->buf[0] = av_buffer_create(image->block.data, int(bytes), NoFree, nullptr, 0);
  if (!f->buf[0]) return false;
  f->data[0] = image->block.data;
  f->linesize[0] = image->block.width * 4;
  f->width = image->block.width;
  f->height = image->block.height;
  f->format = format;
  return true;
}

// A converter between two frame layouts of one size, on all cores; null when
// the conversion is not supported or memory is short.
SwsContext* NewScaler(int width, int height, int from, int to, int flags, int threads) {
  SwsContext* scaler = sws_alloc_context();
  if (!scaler) return nullptr;
  av_opt_set_int(scaler, "srcw", width, 0);
  av_opt_set_int(scaler, "srch", height, 0);
  av_opt_set_int(scaler, "src_format", from, 0);
  av_opt_set_int(scaler, "dstw", width, 0);
  av_opt_set_int(scaler, "dsth", height, 0);
  av_opt_set_int(scaler, "dst_format", to, 0);
  av_opt_set_int(scaler, "sws_flags", SWS_BICUBIC | flags, 0);
  av_opt_set_int(scaler, "threads", threads, 0);
  if (sws_init_context(scaler, nullptr, nullptr) < 0) {
    sws_freeContext(scaler);
    return nullptr;
  }
  return scaler;
}

// Converts a decoded frame into the image's pixels.
bool ConvertInto(Reader* r, const AVFrame* frame, ImageObject* image, std::string& problem) {
  if (!r->scaler || frame->format != r->scaler_format) {
    sws_freeContext(r->scaler);
    r->scaler_format = frame->format;
    r->scaler = NewScaler(r->width, r->height, frame->format, AV_PIX_FMT_BGRA,
                          0, r->threads);
    if (!r->scaler) {
      problem = "cannot convert its frames to pixels";
      return false;
    }
  }
  AVFrame* target = av_frame_alloc();
  if (!target || !WrapImage(target, image, AV_PIX_FMT_BGRA)) {
    av_frame_free(&target);
    problem = "out of memory";
    return false;
  }
  int code = sws_scale_frame(r->scaler, target, frame);
  av_frame_free(&target);
  if (code < 0) {
    problem = "cannot convert a frame: " + ErrorText(code);
    return false;
  }
  return true;
}

// Message for a video that stopped before its header says it should: by the
// frame count where the header gives one, otherwise by time. Frames of a
// variable rate can be far apart, so a time short of the end by less than
// half a second (or 5 % of the part) passes.
bool CheckComplete(Reader* r, std::string& problem) {
  char text[200];
  if (r->exact_count) {
    if (r->delivered >= r->expected) return true;
    std::snprintf(text, sizeof text, "the video is cut short: its header promises %lld frames",
                  static_cast<long long>(r->expected));
    problem = text;
    return false;
  }
  if (!(r->expected_end < INFINITY)) return true;
  const AVStream* s = r->format->streams[r->stream];
  const double reached = r->delivered_end != AV_NOPTS_VALUE ? StreamTime(s, r->delivered_end) : r->start;
  const double span = r->expected_end - r->start;
  const double slack = span * 0.05 > 0.5 ? span * 0.05 : 0.5;
  if (reached + slack >= r->expected_end) return true;
  std::snprintf(text, sizeof text,
                "the video is cut short: its frames stop at %.1f s of the %.1f s its header gives",
                reached - r->start, span);
  problem = text;
  return false;
}

// Returns 1 with a frame in the image, 0 at the end, -1 with `problem`.
int ReadFrame(Reader* r, ImageObject* image, int64_t& pts, std::string& problem) {
  if (r->ended) return 0;
  if (r->max_frames > 0 && r->delivered >= r->max_frames) {
    r->ended = true;
    return 0;
  }
  if (!r->started) {
    r->worker = std::thread(DecodeAhead, r);
    r->started = true;
  }
  AVFrame* frame = nullptr;
  {
    std::unique_lock<std::mutex> hold(r->lock);
    while (r->ready.empty() && r->outcome == 1 && !g_interrupted) {
      // Wakes now and then to notice an interrupt.
      r->changed.wait_for(hold, std::chrono::milliseconds(50));
    }
    if (g_interrupted) {
      problem = "interrupted";
      return -1;
    }
    if (r->ready.empty()) {
      r->ended = true;
      if (r->outcome < 0) {
        problem = r->problem;
        return -1;
      }
      hold.unlock();
      return CheckComplete(r, problem) ? 0 : -1;
    }
    frame = r->ready.front();
    r->ready.pop_front();
  }
  r->changed.notify_all();
  const bool converted = ConvertInto(r, frame, image, problem);
  pts = frame->pts;
  r->delivered_end = frame->pts + frame->pkt_duration;
  av_frame_free(&frame);
  if (!converted) return -1;
  ++r->delivered;
  return 1;
}

double Rate(const AVStream* s) {
  AVRational rate = s->avg_frame_rate.num > 0 ? s->avg_frame_rate : s->r_frame_rate;
  return rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0.0;
}

// Degrees of the display rotation stored with the stream, 0 if none.
int Rotation(const AVStream* s) {
  const uint8_t* matrix = av_stream_get_side_data(s, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
  if (!matrix) return 0;
  const double degrees = av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
  if (std::isnan(degrees)) return 0;
  return int(std::lround(degrees));
}

// Seconds: a plain number or [HH:]MM:SS[.frac]; false when it is neither.
bool ParseTime(const char* text, double& seconds) {
  int64_t us = 0;
  if (av_parse_time(&us, text, 1) < 0 || us < 0) return false;
  seconds = double(us) / 1e6;
  return true;
}

using kv::host::PushFailure;
using kv::host::PushPathFailure;

Reader* CheckReader(lua_State* L, int index) {
  Reader* r = static_cast<Reader*>(luaL_checkudata(L, index, kReaderType));
  if (!r->format) luaL_argerror(L, index, "video reader was closed");
  return r;
}

// Reads an optional time field of the options table at `index`.
bool OptionalTime(lua_State* L, int index, const char* field, double& value, bool& given,
                  std::string& problem) {
  given = false;
  if (lua_isnoneornil(L, index)) return true;
  lua_getfield(L, index, field);
  if (!lua_isnil(L, -1)) {
    const char* text = lua_tostring(L, -1);
    if (!text || !ParseTime(text, value)) {
      problem = std::string("--") + field + ": '" + (text ? text : "?") +
                "' is not a time (seconds, or [HH:]MM:SS[.frac])";
      lua_pop(L, 1);
      return false;
    }
    given = true;
  }
  lua_pop(L, 1);
  return true;
}

// video.open(path [, options]) -> reader | nil, message
int Open(lua_State* L) {
  const char* path = luaL_checkstring(L, 1);
  if (!lua_isnoneornil(L, 2)) luaL_checktype(L, 2, LUA_TTABLE);
  double start = 0, duration = 0;
  bool has_start = false, has_duration = false;
  std::string problem;
  if (!OptionalTime(L, 2, "start", start, has_start, problem) ||
      !OptionalTime(L, 2, "duration", duration, has_duration, problem)) {
    return PushFailure(L, problem);
  }
  lua_Integer max_frames = 0;
  lua_Integer threads = 0;
  if (!lua_isnoneornil(L, 2)) {
    lua_getfield(L, 2, "frames");
    if (!lua_isnil(L, -1)) max_frames = luaL_checkinteger(L, -1);
    lua_getfield(L, 2, "threads");
    if (!lua_isnil(L, -1)) threads = luaL_checkinteger(L, -1);
    lua_pop(L, 2);
    luaL_argcheck(L, max_frames >= 0, 2, "frames must not be negative");
    luaL_argcheck(L, threads >= 0 && threads <= 256, 2, "threads must be 0 (automatic) to 256");
  }

  Reader* r = kv::host::PushNew<Reader>(L, kReaderType);
  r->path = path;

  AVDictionary* options = nullptr;
  // Only plain files, also for names inside playlists and the like.
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  const std::string url = FileUrl(path);
  int code = avformat_open_input(&r->format, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (code < 0) {
    r->format = nullptr;
    return PushPathFailure(L, path, code == AVERROR(ENOENT) ? "no such file"
                                    : code == AVERROR_INVALIDDATA
                                        ? "not a video FFmpeg can read"
                                        : "cannot open: " + ErrorText(code));
  }
  code = avformat_find_stream_info(r->format, nullptr);
  if (code < 0) {
    CloseReader(r);
    return PushPathFailure(L, path, "cannot read: " + ErrorText(code));
  }
  const AVCodec* codec = nullptr;
  code = av_find_best_stream(r->format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (code == AVERROR_STREAM_NOT_FOUND) {
    CloseReader(r);
    return PushPathFailure(L, path, "has no video stream");
  }
  if (code == AVERROR_DECODER_NOT_FOUND || (code >= 0 && !codec)) {
    const AVStream* s = r->format->streams[code >= 0 ? code : 0];
    const std::string name = avcodec_get_name(s->codecpar->codec_id);
    CloseReader(r);
    return PushPathFailure(L, path, "FFmpeg cannot decode its video (codec " + name + ")");
  }
  if (code < 0) {
    CloseReader(r);
    return PushPathFailure(L, path, "cannot read: " + ErrorText(code));
  }
  r->stream = code;
  AVStream* s = r->format->streams[r->stream];
  r->decoder = avcodec_alloc_context3(codec);
  r->frame = av_frame_alloc();
  r->packet = av_packet_alloc();
  if (!r->decoder || !r->frame || !r->packet ||
      avcodec_parameters_to_context(r->decoder, s->codecpar) < 0) {
    CloseReader(r);
    return PushPathFailure(L, path, "out of memory");
  }
  r->decoder->thread_count = int(threads);
  r->threads = int(threads);
  r->decoder->pkt_timebase = s->time_base;
  code = avcodec_open2(r->decoder, codec, nullptr);
  if (code < 0) {
    CloseReader(r);
    return PushPathFailure(L, path, "FFmpeg cannot decode its video: " + ErrorText(code));
  }
  r->width = r->decoder->width;
  r->height = r->decoder->height;
  if (r->width <= 0 || r->height <= 0 ||
      int64_t(r->width) * r->height > kv::host::kMaxPixels) {
    CloseReader(r);
    return PushPathFailure(L, path, "the video's frame size is not usable");
  }

  // The window, in the stream's own time.
  const double stream_start =
      s->start_time != AV_NOPTS_VALUE ? StreamTime(s, s->start_time)
      : r->format->start_time != AV_NOPTS_VALUE ? double(r->format->start_time) / AV_TIME_BASE
                                                : 0.0;
  double total = -1;
  if (s->duration != AV_NOPTS_VALUE && s->duration > 0) {
    total = StreamTime(s, s->duration);
  } else if (r->format->duration != AV_NOPTS_VALUE && r->format->duration > 0) {
    total = double(r->format->duration) / AV_TIME_BASE;
  }
  r->has_start = has_start;
  r->start = stream_start + start;
  if (has_duration) r->end = r->start + duration;
  r->max_frames = max_frames;
  if (has_start) {
    const int64_t target = int64_t(r->start * AV_TIME_BASE);
    avformat_seek_file(r->format, -1, INT64_MIN, target, target, 0);
  }
  const double rate = Rate(s);
  if (!has_start && !has_duration && s->nb_frames > 0) {
    r->expected = s->nb_frames;
    r->exact_count = true;
  } else if (total > 0) {
    double span = total - start;
    if (has_duration && duration < span) span = duration;
    if (span < 0) span = 0;
    r->expected_end = r->start + span;
    if (rate > 0) r->expected = int64_t(std::llround(span * rate));
  }
  if (r->expected >= 0 && max_frames > 0 && max_frames < r->expected) r->expected = max_frames;
  r->audio_done.assign(r->format->nb_streams, false);
  return 1;
}

// reader:info() -> table
int Info(lua_State* L) {
  Reader* r = CheckReader(L, 1);
  const AVStream* s = r->format->streams[r->stream];
  lua_newtable(L);
  lua_pushinteger(L, r->width);
  lua_setfield(L, -2, "width");
  lua_pushinteger(L, r->height);
  lua_setfield(L, -2, "height");
  if (r->expected >= 0) {
    lua_pushnumber(L, double(r->expected));
    lua_setfield(L, -2, "frames");
  }
  lua_pushnumber(L, Rate(s));
  lua_setfield(L, -2, "rate");
  AVRational rate = s->avg_frame_rate.num > 0 ? s->avg_frame_rate : s->r_frame_rate;
  lua_pushfstring(L, "%d/%d", rate.num, rate.den);
  lua_setfield(L, -2, "rate_text");
  lua_pushinteger(L, Rotation(s));
  lua_setfield(L, -2, "rotation");
  int audio = 0;
  for (unsigned i = 0; i < r->format->nb_streams; ++i) audio += IsAudio(r, int(i)) ? 1 : 0;
  lua_pushinteger(L, audio);
  lua_setfield(L, -2, "audio");
  return 1;
}

// reader:read(img) -> pts | false | nil, message
int Read(lua_State* L) {
  Reader* r = CheckReader(L, 1);
  ImageObject* image = CheckLiveImage(L, 2);
  if (image->block.width != r->width || image->block.height != r->height) {
    return luaL_argerror(L, 2, "image size differs from the video's frame size");
  }
  int64_t pts = 0;
  std::string problem;
  const int got = ReadFrame(r, image, pts, problem);
  if (got < 0) return PushPathFailure(L, r->path.c_str(), problem);
  if (got == 0) {
    lua_pushboolean(L, 0);
    return 1;
  }
  lua_pushnumber(L, double(pts));
  return 1;
}

int CloseReaderLua(lua_State* L) {
  Reader* r = static_cast<Reader*>(luaL_checkudata(L, 1, kReaderType));
  CloseReader(r);
  return 0;
}

int CollectReader(lua_State* L) {
  Reader* r = static_cast<Reader*>(luaL_checkudata(L, 1, kReaderType));
  CloseReader(r);
  r->~Reader();
  return 0;
}

// ---------------------------------------------------------------------------
// Writing.

// One piece of work for the encoding thread: a converted frame, or an audio
// packet already in the output stream's time base.
struct Job {
  AVFrame* frame = nullptr;
  AVPacket* audio = nullptr;
};

struct Writer {
  AVFormatContext* format = nullptr;
  AVCodecContext* encoder = nullptr;
  SwsContext* scaler = nullptr;
  AVPixelFormat input_format = AV_PIX_FMT_NONE;  // what the encoder (or GIF palette) takes
  AVPacket* packet = nullptr;
  AVStream* video = nullptr;
  // GIF: palette made from all frames by FFmpeg's filters.
  AVFilterGraph* graph = nullptr;
  AVFilterContext* source = nullptr;
  AVFilterContext* sink = nullptr;
  AVFrame* filtered = nullptr;
  Codec codec = Codec::kH264;
  std::vector<int> stream_map;  // input stream -> output stream, -1 if not copied
  AVRational input_base{1, 1};
  int64_t offset = 0;  // AV_TIME_BASE units subtracted from every timestamp
  int64_t last_pts = AV_NOPTS_VALUE;
  int width = 0, height = 0;
  int reader_ref = LUA_NOREF;
  int pending = -1;
  bool open = false;  // the file is being written
  std::string path, temp;
  // Encoding and muxing run on a thread of their own while the caller draws
  // the next frame; the lock guards `jobs`, `closing` and `failure`.
  std::thread worker;
  bool started = false;
  std::mutex lock;
  std::condition_variable changed;
  std::deque<Job> jobs;
  bool closing = false;
  int failure = 0;
};

constexpr size_t kEncodeAhead = 3;

void FreeJob(Job& job) {
  av_frame_free(&job.frame);
  av_packet_free(&job.audio);
}

// Lets the encoding thread finish what is queued (or drop it after a
// failure) and waits for it.
void StopEncoding(Writer* w) {
  if (!w->started) return;
  {
    std::lock_guard<std::mutex> hold(w->lock);
    w->closing = true;
  }
  w->changed.notify_all();
  w->worker.join();
  w->started = false;
  for (Job& job : w->jobs) FreeJob(job);
  w->jobs.clear();
}

void FreeWriter(Writer* w) {
  {
    // Nothing queued is wanted any more.
    std::lock_guard<std::mutex> hold(w->lock);
    if (!w->failure) w->failure = AVERROR_EXIT;
  }
  StopEncoding(w);
  if (w->format) {
    if (w->format->pb) avio_closep(&w->format->pb);
    avformat_free_context(w->format);
    w->format = nullptr;
  }
  avcodec_free_context(&w->encoder);
  sws_freeContext(w->scaler);
  w->scaler = nullptr;
  av_frame_free(&w->filtered);
  av_packet_free(&w->packet);
  avfilter_graph_free(&w->graph);
}

void AbortWriter(Writer* w) {
  FreeWriter(w);
  if (!w->temp.empty()) {
    unlink(w->temp.c_str());
    w->temp.clear();
  }
  DropPending(w->pending);
  w->pending = -1;
  w->open = false;
}

std::string WriteProblem(int code) {
  if (code == AVERROR(ENOSPC)) return "cannot write: the disk is full";
  if (code == AVERROR(EFBIG)) return "cannot write: the file grew beyond what is allowed";
  return "cannot write: " + ErrorText(code);
}

// Sends the encoder's packets to the file.
int DrainEncoder(Writer* w) {
  while (true) {
    int code = avcodec_receive_packet(w->encoder, w->packet);
    if (code == AVERROR(EAGAIN) || code == AVERROR_EOF) return 0;
    if (code < 0) return code;
    av_packet_rescale_ts(w->packet, w->encoder->time_base, w->video->time_base);
    w->packet->stream_index = w->video->index;
    code = av_interleaved_write_frame(w->format, w->packet);
    if (code < 0) return code;
  }
}

int Encode(Writer* w, AVFrame* frame) {
  int code = avcodec_send_frame(w->encoder, frame);
  if (code < 0) return code;
  return DrainEncoder(w);
}

int DrainGraph(Writer* w) {
  while (true) {
    int code = av_buffersink_get_frame(w->sink, w->filtered);
    if (code == AVERROR(EAGAIN) || code == AVERROR_EOF) return 0;
    if (code < 0) return code;
    code = Encode(w, w->filtered);
    av_frame_unref(w->filtered);
    if (code < 0) return code;
  }
}

int RunJob(Writer* w, Job& job) {
  if (job.audio) return av_interleaved_write_frame(w->format, job.audio);
  if (w->codec == Codec::kGif) {
    // The filters take their own reference to the frame's pixels.
    int code = av_buffersrc_add_frame(w->source, job.frame);
    return code < 0 ? code : DrainGraph(w);
  }
  return Encode(w, job.frame);
}

void EncodeAhead(Writer* w) {
  while (true) {
    Job job;
    {
      std::unique_lock<std::mutex> hold(w->lock);
      w->changed.wait(hold, [w] { return w->closing || !w->jobs.empty(); });
      if (w->jobs.empty()) return;
      job = w->jobs.front();
      w->jobs.pop_front();
    }
    w->changed.notify_all();
    int failure;
    {
      std::lock_guard<std::mutex> hold(w->lock);
      failure = w->failure;
    }
    const int code = failure ? 0 : RunJob(w, job);
    FreeJob(job);
    if (code < 0) {
      std::lock_guard<std::mutex> hold(w->lock);
      if (!w->failure) w->failure = code;
    }
  }
}

// Queues a job, waiting while the encoder is `kEncodeAhead` frames behind.
// Returns the encoding thread's failure, if any.
int Queue(Writer* w, Job job) {
  if (!w->started) {
    w->worker = std::thread(EncodeAhead, w);
    w->started = true;
  }
  std::unique_lock<std::mutex> hold(w->lock);
  if (job.frame) {
    w->changed.wait(hold, [w] {
      size_t frames = 0;
      for (const Job& j : w->jobs) frames += j.frame ? 1 : 0;
      return w->failure || frames < kEncodeAhead;
    });
  }
  if (w->failure) {
    FreeJob(job);
    return w->failure;
  }
  w->jobs.push_back(job);
  hold.unlock();
  w->changed.notify_all();
  return 0;
}

// Queues the reader's audio packets up to time `until` (seconds in the
// input), converted to the output stream.
int QueueAudio(Writer* w, Reader* r, double until) {
  while (true) {
    AVPacket* p = nullptr;
    {
      std::lock_guard<std::mutex> hold(r->lock);
      if (r->audio.empty()) return 0;
      AVPacket* front = r->audio.front();
      const AVStream* in = r->format->streams[front->stream_index];
      const int64_t ts = front->dts != AV_NOPTS_VALUE ? front->dts : front->pts;
      if (ts != AV_NOPTS_VALUE && StreamTime(in, ts) >= until) return 0;
      p = front;
      r->audio.pop_front();
    }
    const int target = w->stream_map[p->stream_index];
    if (target < 0) {
      av_packet_free(&p);
      continue;
    }
    const AVStream* in = r->format->streams[p->stream_index];
    const AVStream* out = w->format->streams[target];
    const int64_t shift = av_rescale_q(w->offset, AV_TIME_BASE_Q, in->time_base);
    if (p->pts != AV_NOPTS_VALUE) p->pts -= shift;
    if (p->dts != AV_NOPTS_VALUE) p->dts -= shift;
    av_packet_rescale_ts(p, in->time_base, out->time_base);
    p->stream_index = target;
    p->pos = -1;
    Job job;
    job.audio = p;
    const int code = Queue(w, job);
    if (code < 0) return code;
  }
}

Writer* CheckWriter(lua_State* L, int index) {
  Writer* w = static_cast<Writer*>(luaL_checkudata(L, index, kWriterType));
  if (!w->open) luaL_argerror(L, index, "video writer is finished or aborted");
  return w;
}

// Quality 1..100 onto an encoder's constant-quality scale 0..top (0 best).
int QualityScale(int quality, int top) { return int(std::lround((100.0 - quality) * top / 99.0)); }

bool SetUpGraph(Writer* w, std::string& problem) {
  w->graph = avfilter_graph_alloc();
  w->filtered = av_frame_alloc();
  if (!w->graph || !w->filtered) {
    problem = "out of memory";
    return false;
  }
  char args[256];
  std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=1/1",
                w->width, w->height, int(AV_PIX_FMT_BGRA), w->input_base.num, w->input_base.den);
  int code = avfilter_graph_create_filter(&w->source, avfilter_get_by_name("buffer"), "in", args,
                                          nullptr, w->graph);
  if (code >= 0) {
    code = avfilter_graph_create_filter(&w->sink, avfilter_get_by_name("buffersink"), "out",
                                        nullptr, nullptr, w->graph);
  }
  if (code >= 0) {
    const enum AVPixelFormat formats[] = {AV_PIX_FMT_PAL8, AV_PIX_FMT_NONE};
    code = av_opt_set_int_list(w->sink, "pix_fmts", formats, AV_PIX_FMT_NONE,
                               AV_OPT_SEARCH_CHILDREN);
  }
  AVFilterInOut* outputs = avfilter_inout_alloc();
  AVFilterInOut* inputs = avfilter_inout_alloc();
  if (code >= 0 && outputs && inputs) {
    outputs->name = av_strdup("in");
    outputs->filter_ctx = w->source;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = w->sink;
    code = avfilter_graph_parse_ptr(
        w->graph,
        "split[a][b];[a]palettegen=reserve_transparent=1:stats_mode=full[p];"
        "[b][p]paletteuse=alpha_threshold=128",
        &inputs, &outputs, nullptr);
    if (code >= 0) code = avfilter_graph_config(w->graph, nullptr);
  } else if (code >= 0) {
    code = AVERROR(ENOMEM);
  }
  avfilter_inout_free(&inputs);
  avfilter_inout_free(&outputs);
  if (code < 0) {
    problem = "cannot set up the GIF palette: " + ErrorText(code);
    return false;
  }
  return true;
}

// video.create(path, reader [, options]) -> writer, note | nil, message
int Create(lua_State* L) {
  const char* path = luaL_checkstring(L, 1);
  Reader* r = CheckReader(L, 2);
  if (!lua_isnoneornil(L, 3)) luaL_checktype(L, 3, LUA_TTABLE);
  // The audio is collected while the frames are read.
  if (r->started || r->keep_audio) return luaL_argerror(L, 2, "a writer needs a reader that has not been read yet");
  int quality = 65;
  bool lossless = false;
  lua_Integer threads = 0;
  if (!lua_isnoneornil(L, 3)) {
    lua_getfield(L, 3, "quality");
    if (!lua_isnil(L, -1)) quality = int(luaL_checkinteger(L, -1));
    lua_getfield(L, 3, "lossless");
    lossless = lua_toboolean(L, -1);
    lua_getfield(L, 3, "threads");
    if (!lua_isnil(L, -1)) threads = luaL_checkinteger(L, -1);
    lua_pop(L, 3);
  }
  luaL_argcheck(L, threads >= 0 && threads <= 256, 3, "threads must be 0 (automatic) to 256");
  luaL_argcheck(L, quality >= 1 && quality <= 100, 3, "quality must be 1 to 100");
  OutputKind kind;
  std::string problem;
  if (!ChooseOutput(path, lossless, kind, problem)) return PushPathFailure(L, path, problem);
  const AVCodec* codec = avcodec_find_encoder_by_name(kind.encoder);
  if (!codec) {
    return PushPathFailure(L, path, std::string("this FFmpeg has no ") + kind.encoder +
                                        " encoder for " + kind.description + " output");
  }
  if (kind.codec == Codec::kH264 && (r->width % 2 != 0 || r->height % 2 != 0)) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "H.264 needs an even width and height, but the video is %dx%d; "
                  "use .webm, or .mkv with --lossless",
                  r->width, r->height);
    return PushPathFailure(L, path, text);
  }

  Writer* w = kv::host::PushNew<Writer>(L, kWriterType);
  w->codec = kind.codec;
  w->path = path;
  w->width = r->width;
  w->height = r->height;
  const AVStream* in = r->format->streams[r->stream];
  w->input_base = in->time_base;
  w->offset = r->has_start ? int64_t(std::llround(r->start * AV_TIME_BASE)) : 0;

  // The temporary file beside the output, so the rename stays on one disk.
  const char* slash = std::strrchr(path, '/');
  const std::string folder = slash ? std::string(path, size_t(slash - path) + 1) : std::string();
  const std::string base = slash ? std::string(slash + 1) : std::string(path);
  std::vector<char> name(folder.size() + base.size() + 32);
  std::snprintf(name.data(), name.size(), "%s.%s.part-XXXXXX", folder.c_str(), base.c_str());
  InstallHandlers();
  const int fd = mkstemp(name.data());
  if (fd < 0) return PushPathFailure(L, path, std::string("cannot write: ") + std::strerror(errno));
  // mkstemp makes the file private; the output gets the usual mode.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  close(fd);
  w->temp = name.data();
  w->pending = AddPending(w->temp);
  w->open = true;

  auto fail = [&](const std::string& message) {
    AbortWriter(w);
    return PushPathFailure(L, path, message);
  };
  int code = avformat_alloc_output_context2(&w->format, nullptr, kind.muxer, nullptr);
  if (code < 0 || !w->format) {
    w->format = nullptr;
    return fail("cannot set up the " + std::string(kind.muxer) + " file: " + ErrorText(code));
  }
  w->encoder = avcodec_alloc_context3(codec);
  w->packet = av_packet_alloc();
  w->video = avformat_new_stream(w->format, nullptr);
  if (!w->encoder || !w->packet || !w->video) return fail("out of memory");

  AVCodecContext* e = w->encoder;
  e->width = w->width;
  e->height = w->height;
  e->time_base = in->time_base;
  e->framerate = in->avg_frame_rate.num > 0 ? in->avg_frame_rate : in->r_frame_rate;
  e->sample_aspect_ratio = in->sample_aspect_ratio;
  e->thread_count = int(threads);
  AVPixelFormat pixel_format = AV_PIX_FMT_YUV420P;
  switch (kind.codec) {
    case Codec::kH264:
      av_opt_set_int(e->priv_data, "crf", QualityScale(quality, 51), 0);
      av_opt_set(e->priv_data, "preset", "veryfast", 0);
      break;
    case Codec::kVp9:
      av_opt_set_int(e->priv_data, "crf", QualityScale(quality, 63), 0);
      e->bit_rate = 0;
      av_opt_set(e->priv_data, "deadline", "realtime", 0);
      av_opt_set_int(e->priv_data, "cpu-used", 8, 0);
      av_opt_set_int(e->priv_data, "row-mt", 1, 0);
      break;
    case Codec::kFfv1:
      pixel_format = AV_PIX_FMT_BGRA;
      av_opt_set_int(e->priv_data, "level", 3, 0);
      av_opt_set_int(e->priv_data, "slices", 24, 0);
      av_opt_set_int(e->priv_data, "slicecrc", 1, 0);
      e->thread_type = FF_THREAD_SLICE;
      break;
    case Codec::kGif:
      pixel_format = AV_PIX_FMT_PAL8;
      break;
  }
  e->pix_fmt = pixel_format;
  if (w->format->oformat->flags & AVFMT_GLOBALHEADER) e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  code = avcodec_open2(e, codec, nullptr);
  if (code < 0) return fail(std::string("cannot start the ") + kind.encoder + " encoder: " + ErrorText(code));
  code = avcodec_parameters_from_context(w->video->codecpar, e);
  if (code < 0) return fail("out of memory");
  w->video->time_base = e->time_base;
  w->video->avg_frame_rate = e->framerate;
  w->video->r_frame_rate = in->r_frame_rate;
  w->video->sample_aspect_ratio = in->sample_aspect_ratio;

  std::string note;
  // Rotation shown by players, as the input had it.
  size_t matrix_size = 0;
  const uint8_t* matrix = av_stream_get_side_data(in, AV_PKT_DATA_DISPLAYMATRIX, &matrix_size);
  if (matrix && kind.codec != Codec::kGif) {
    uint8_t* copy = av_stream_new_side_data(w->video, AV_PKT_DATA_DISPLAYMATRIX, matrix_size);
    if (!copy) return fail("out of memory");
    std::memcpy(copy, matrix, matrix_size);
  }

  // Audio streams, copied as they are.
  w->stream_map.assign(r->format->nb_streams, -1);
  for (unsigned i = 0; i < r->format->nb_streams; ++i) {
    const AVStream* source = r->format->streams[i];
    if (source->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    if (kind.codec == Codec::kGif) {
      note = "GIF holds no sound: the audio is left out";
      continue;
    }
    if (avformat_query_codec(w->format->oformat, source->codecpar->codec_id,
                             FF_COMPLIANCE_NORMAL) != 1) {
      return fail(std::string("a .") + Extension(path) + " file cannot hold the input's " +
                  avcodec_get_name(source->codecpar->codec_id) +
                  " audio, which is copied unchanged; use .mkv");
    }
    AVStream* out = avformat_new_stream(w->format, nullptr);
    if (!out || avcodec_parameters_copy(out->codecpar, source->codecpar) < 0) {
      return fail("out of memory");
    }
    out->codecpar->codec_tag = 0;
    out->time_base = source->time_base;
    av_dict_copy(&out->metadata, source->metadata, 0);
    out->disposition = source->disposition;
    w->stream_map[i] = out->index;
  }
  r->keep_audio = true;
  ClearAudio(r);

  av_dict_copy(&w->format->metadata, r->format->metadata, 0);
  const std::string url = FileUrl(w->temp.c_str());
  code = avio_open(&w->format->pb, url.c_str(), AVIO_FLAG_WRITE);
  if (code < 0) return fail(WriteProblem(code));
  code = avformat_write_header(w->format, nullptr);
  if (code == AVERROR_EXPERIMENTAL) {
    // FFmpeg refuses a stream it can put there only as an experiment: the
    // video is ours and standard, so it is the copied sound.
    std::string names;
    for (unsigned i = 0; i < r->format->nb_streams; ++i) {
      if (w->stream_map[i] < 0) continue;
      names += names.empty() ? "" : ", ";
      names += avcodec_get_name(r->format->streams[i]->codecpar->codec_id);
    }
    return fail(std::string("a .") + Extension(path) + " file cannot hold the input's " + names +
                " audio, which is copied unchanged (FFmpeg writes it only experimentally); use .mkv");
  }
  if (code < 0) return fail(WriteProblem(code));

  // The drawing stays the caller's: each frame is converted into one of
  // the encoder's own, which the encoding thread then owns.
  w->input_format = kind.codec == Codec::kGif ? AV_PIX_FMT_BGRA : pixel_format;
  if (kind.codec == Codec::kGif && !SetUpGraph(w, problem)) return fail(problem);
  w->scaler = NewScaler(w->width, w->height, AV_PIX_FMT_BGRA, w->input_format, SWS_FULL_CHR_H_INP,
                        threads);
  if (!w->scaler) return fail("cannot convert the drawings for the encoder");
  lua_pushvalue(L, 2);
  w->reader_ref = luaL_ref(L, LUA_REGISTRYINDEX);
  if (note.empty()) return 1;
  lua_pushstring(L, note.c_str());
  return 2;
}

Reader* WriterReader(lua_State* L, Writer* w) {
  lua_rawgeti(L, LUA_REGISTRYINDEX, w->reader_ref);
  Reader* r = static_cast<Reader*>(luaL_checkudata(L, -1, kReaderType));
  lua_pop(L, 1);
  return r;
}

// writer:write(img, pts) -> true | nil, message
int Write(lua_State* L) {
  Writer* w = CheckWriter(L, 1);
  ImageObject* image = CheckLiveImage(L, 2);
  const lua_Number pts_number = luaL_checknumber(L, 3);
  if (image->block.width != w->width || image->block.height != w->height) {
    return luaL_argerror(L, 2, "image size differs from the video's frame size");
  }
  luaL_argcheck(L, pts_number == pts_number && std::fabs(pts_number) < 9e15, 3,
                "timestamp out of range");
  Reader* r = WriterReader(L, w);
  if (g_interrupted) {
    AbortWriter(w);
    return PushPathFailure(L, w->path.c_str(), "interrupted");
  }
  const int64_t pts = int64_t(pts_number);
  AVFrame* source = av_frame_alloc();
  AVFrame* frame = av_frame_alloc();
  int code = source && frame && WrapImage(source, image, AV_PIX_FMT_BGRA) ? 0 : AVERROR(ENOMEM);
  if (code >= 0) {
    frame->format = w->input_format;
    frame->width = w->width;
    frame->height = w->height;
    code = av_frame_get_buffer(frame, 0);
  }
  if (code >= 0) code = sws_scale_frame(w->scaler, frame, source);
  av_frame_free(&source);
  if (code >= 0) {
    frame->pts = pts - av_rescale_q(w->offset, AV_TIME_BASE_Q, w->input_base);
    // Encoders need rising timestamps; a frame stamped no later than the one
    // before (a damaged or coarsely stamped input) goes just after it.
    if (w->last_pts != AV_NOPTS_VALUE && frame->pts <= w->last_pts) frame->pts = w->last_pts + 1;
    w->last_pts = frame->pts;
    // Sound up to this frame goes first, so the file interleaves evenly.
    code = QueueAudio(w, r, double(pts) * av_q2d(w->input_base));
  }
  if (code >= 0) {
    Job job;
    job.frame = frame;
    frame = nullptr;
    code = Queue(w, job);
  }
  av_frame_free(&frame);
  if (code < 0) {
    AbortWriter(w);
    return PushPathFailure(L, w->path.c_str(), WriteProblem(code));
  }
  lua_pushboolean(L, 1);
  return 1;
}

// writer:finish() -> true | nil, message
int Finish(lua_State* L) {
  Writer* w = CheckWriter(L, 1);
  Reader* r = WriterReader(L, w);
  // The rest of the audio: the window ends where the last frame ends.
  int code = 0;
  if (r->format) {
    StopDecoding(r);
    if (r->max_frames > 0 && r->delivered >= r->max_frames &&
        r->delivered_end != AV_NOPTS_VALUE) {
      const double end = StreamTime(r->format->streams[r->stream], r->delivered_end);
      if (end < r->end) r->end = end;
    }
    while (!r->demux_done && !g_interrupted) {
      bool all_done = true;
      for (unsigned i = 0; i < r->format->nb_streams; ++i) {
        if (w->stream_map[i] >= 0 && !r->audio_done[i]) all_done = false;
      }
      if (all_done) break;
      code = av_read_frame(r->format, r->packet);
      if (code < 0) {
        code = 0;
        break;
      }
      if (IsAudio(r, r->packet->stream_index)) HoldAudio(r, r->packet);
      av_packet_unref(r->packet);
    }
    code = QueueAudio(w, r, r->end);
  }
  if (g_interrupted) {
    AbortWriter(w);
    return PushPathFailure(L, w->path.c_str(), "interrupted");
  }
  StopEncoding(w);
  if (code >= 0) code = w->failure;
  if (code >= 0 && w->codec == Codec::kGif) {
    code = av_buffersrc_add_frame(w->source, nullptr);
    if (code >= 0) code = DrainGraph(w);
  }
  if (code >= 0) code = Encode(w, nullptr);
  if (code >= 0) code = av_write_trailer(w->format);
  if (code >= 0) code = avio_closep(&w->format->pb);
  if (code < 0) {
    AbortWriter(w);
    return PushPathFailure(L, w->path.c_str(), WriteProblem(code));
  }
  if (std::rename(w->temp.c_str(), w->path.c_str()) != 0) {
    const int error = errno;
    AbortWriter(w);
    return PushPathFailure(L, w->path.c_str(), std::string("cannot write: ") + std::strerror(error));
  }
  w->temp.clear();
  AbortWriter(w);  // frees what is left; the file is in place
  lua_pushboolean(L, 1);
  return 1;
}

int AbortLua(lua_State* L) {
  Writer* w = static_cast<Writer*>(luaL_checkudata(L, 1, kWriterType));
  AbortWriter(w);
  return 0;
}

int CollectWriter(lua_State* L) {
  Writer* w = static_cast<Writer*>(luaL_checkudata(L, 1, kWriterType));
  AbortWriter(w);
  if (w->reader_ref != LUA_NOREF) luaL_unref(L, LUA_REGISTRYINDEX, w->reader_ref);
  w->~Writer();
  return 0;
}

// video.output_kind(path [, lossless]) -> description | nil, message
int OutputKindLua(lua_State* L) {
  const char* path = luaL_checkstring(L, 1);
  OutputKind kind;
  std::string problem;
  if (!ChooseOutput(path, lua_toboolean(L, 2), kind, problem)) return PushFailure(L, problem);
  lua_pushstring(L, kind.description);
  return 1;
}

// video.interrupted() -> signal number or false
int Interrupted(lua_State* L) {
  if (g_interrupted) {
    lua_pushinteger(L, g_interrupted);
  } else {
    lua_pushboolean(L, 0);
  }
  return 1;
}

const luaL_Reg kFunctions[] = {
    {"open", Open},
    {"create", Create},
    {"output_kind", OutputKindLua},
    {"interrupted", Interrupted},
    {nullptr, nullptr},
};

const luaL_Reg kReaderMethods[] = {
    {"info", Info}, {"read", Read}, {"close", CloseReaderLua}, {nullptr, nullptr}};

const luaL_Reg kWriterMethods[] = {
    {"write", Write}, {"finish", Finish}, {"abort", AbortLua}, {nullptr, nullptr}};

}  // namespace

extern "C" __attribute__((visibility("default"))) int luaopen_kelvane_video(lua_State* L) {
  // FFmpeg's own log lines would break the tool's one-line messages.
  av_log_set_level(AV_LOG_QUIET);
  kv::host::RegisterType(L, kReaderType, kReaderMethods, CollectReader);
  kv::host::RegisterType(L, kWriterType, kWriterMethods, CollectWriter);
  luaL_register(L, "kelvane_video", kFunctions);
  return 1;
}
