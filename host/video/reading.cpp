// Reading: frames decoded a few ahead on a thread of their own and
// converted straight into an image's pixels, within a window of the video.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/display.h>
#include <libavutil/parseutils.h>
}

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "common/image_object.h"
#include "common/lua_helpers.h"
#include "video/video.h"

namespace kv::host::video {
namespace {

// The decoding thread sleeps while this many frames wait in `ready`. It is the queue's only
// producer and adds one at a time, so the queue never holds more than three, which bounds the
// memory of full-size frames.
constexpr size_t kDecodeAhead = 3;

// Works on a reader that is partly opened or already closed, since the FFmpeg calls accept null
// and clear the pointers they are given. The thread has to be stopped first, because it uses the
// decoder, packet and input freed below. `format` ends up null, which is how CheckReader knows a
// closed reader.
void CloseReader(Reader* r) {
    StopDecoding(r);
    ClearAudio(r);
    sws_freeContext(r->scaler);
    // sws_freeContext gets the pointer by value and cannot clear it, so a second close would free
    // it again without this.
    r->scaler = nullptr;
    av_frame_free(&r->frame);
    av_packet_free(&r->packet);
    avcodec_free_context(&r->decoder);
    avformat_close_input(&r->format);
}

// Next packet into the decoder, or the end of the input. Returns 0, or a
// negative error with `problem` set.
int FeedDecoder(Reader* r, std::string& problem) {
    // Reads on until one packet of the video stream has gone to the decoder; packets of other
    // streams met on the way are held or dropped.
    while (true) {
        int code = av_read_frame(r->format, r->packet);
        if (code == AVERROR_EOF) {
            r->demux_done = true;
            // A null packet puts the decoder into draining, so the frames it still holds back for
            // reordering come out before it reports its end.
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
        // HoldAudio takes a reference of its own, so the packet is released here whether or not it
        // was held.
        if (r->keep_audio && IsCarried(r, r->packet->stream_index)) HoldAudio(r, r->packet);
        av_packet_unref(r->packet);
    }
}

// The next frame of the window, its timestamp in `pts`: 1, 0 at the end, or
// -1 with `problem`. Runs on the decoding thread.
int DecodeNext(Reader* r, AVFrame*& out, std::string& problem) {
    const AVStream* s = r->format->streams[r->stream];
    while (true) {
        // Asks for a frame first and feeds only when the decoder wants input, since one packet may
        // yield no frame or several.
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
        // A frame without a timestamp is placed where the previous one ended: after a frame at
        // 1000 lasting 40 it gets 1040. The first frame of all gets 0.
        if (t == AV_NOPTS_VALUE) t = r->next_pts != AV_NOPTS_VALUE ? r->next_pts : 0;
        // At least 1, so that estimated timestamps always move forward.
        const int64_t step = r->frame->pkt_duration > 0 ? r->frame->pkt_duration : 1;
        // Set before the window is checked, so skipped frames also carry the estimate forward.
        r->next_pts = t + step;
        const double time = StreamTime(s, t);
        // A seek lands at or before the start, usually on an earlier key frame, and the frames
        // from there on must be decoded but not shown. The microsecond of tolerance keeps a frame
        // whose time is rounded just below the start.
        if (r->has_start && time < r->start - 1e-6) {
            av_frame_unref(r->frame);
            continue;
        }
        // The window excludes its end: with start 2 and duration 3, in a stream beginning at 0, a
        // frame at 5.0 is already outside. Frames come out in display order, so the first one past
        // the end finishes the reading.
        if (time >= r->end - 1e-6) {
            av_frame_unref(r->frame);
            return 0;
        }
        // The scaler and the buffer for turning are sized from the stored dimensions taken in
        // Open, so a frame of another size must not reach ConvertInto.
        if (r->frame->width != r->stored_width || r->frame->height != r->stored_height) {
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
        // Moves the references without copying pixels and leaves r->frame blank for the next
        // receive. The new frame belongs to the caller, then to the queue, and is freed by
        // ReadFrame or StopDecoding.
        av_frame_move_ref(out, r->frame);
        // The settled values replace the decoder's, because ReadFrame takes the timestamp and the
        // end of the frame from these fields.
        out->pts = t;
        out->pkt_duration = step;
        return 1;
    }
}

// Body of the decoding thread: wait for room, decode one frame, hand it over. It ends when asked
// to stop, at the end of the window or on an error.
void DecodeAhead(Reader* r) {
    while (true) {
        {
            std::unique_lock<std::mutex> hold(r->lock);
            r->changed.wait(hold, [r] { return r->stop || r->ready.size() < kDecodeAhead; });
            if (r->stop) return;
        }
        AVFrame* frame = nullptr;
        std::string problem;
        // Decodes without the lock, so ReadFrame can take finished frames meanwhile.
        const int got = DecodeNext(r, frame, problem);
        {
            std::lock_guard<std::mutex> hold(r->lock);
            if (got == 1) {
                r->ready.push_back(frame);
            } else {
                // Set once, as the thread's last act; until then `outcome` is 1. Frames still
                // queued are delivered first, because ReadFrame looks at the outcome only when
                // `ready` is empty.
                r->outcome = got;
                r->problem = problem;
            }
        }
        r->changed.notify_all();
        if (got != 1) return;
    }
}

// Turns `from` (width x height BGRA pixels) `turn` degrees clockwise into
// `to`, in tiles so that both sides stay in cache.
void TurnPixels(const uint32_t* from, int width, int height, int turn, uint32_t* to) {
    constexpr int kTile = 32;
    // 64-bit, so that the index products below cannot overflow an int.
    const int64_t w = width, h = height;
    for (int64_t y0 = 0; y0 < h; y0 += kTile) {
        for (int64_t x0 = 0; x0 < w; x0 += kTile) {
            // Tiles at the right and bottom edges are cut to fit: a width of 70 gives columns
            // 0-31, 32-63 and 64-69.
            const int64_t y1 = y0 + kTile < h ? y0 + kTile : h, x1 = x0 + kTile < w ? x0 + kTile : w;
            for (int64_t y = y0; y < y1; ++y) {
                for (int64_t x = x0; x < x1; ++x) {
                    const uint32_t pixel = from[y * w + x];
                    if (turn == 90) {
                        // The result is h wide and w high. For 3 x 2 pixels, the top left one goes
                        // to index 0 * 2 + (2 - 1 - 0) = 1, the top right of a picture 2 wide.
                        to[x * h + (h - 1 - y)] = pixel;
                    } else if (turn == 180) {
                        // The size stays the same and the order is reversed: of 3 x 2 pixels,
                        // index 0 goes to 1 * 3 + 2 = 5.
                        to[(h - 1 - y) * w + (w - 1 - x)] = pixel;
                    } else {
                        // The remaining case is 270: of 3 x 2 pixels, the top left one goes to (3
                        // - 1 - 0) * 2 + 0 = 4, the bottom left of a picture 2 wide and 3 high.
                        to[(w - 1 - x) * h + y] = pixel;
                    }
                }
            }
        }
    }
}

// Converts a decoded frame into the image's pixels, turned upright when asked.
bool ConvertInto(Reader* r, const AVFrame* frame, ImageObject* image, std::string& problem) {
    // The scaler is kept from frame to frame and rebuilt only if the decoder changes its pixel
    // format. If building fails it stays null, and the next call tries again.
    if (!r->scaler || frame->format != r->scaler_format) {
        sws_freeContext(r->scaler);
        r->scaler_format = frame->format;
        r->scaler = NewScaler(r->stored_width, r->stored_height, frame->format, AV_PIX_FMT_BGRA, 0, r->threads);
        if (!r->scaler) {
            problem = "cannot convert its frames to pixels";
            return false;
        }
    }
    AVFrame* target = av_frame_alloc();
    bool wrapped = target != nullptr;
    if (wrapped && r->turn) {
        // Converted beside the image first, then turned into it.
        const size_t bytes = size_t(r->stored_width) * size_t(r->stored_height) * 4;
        // The size is fixed once the reader is open, so this allocates on the first turned frame
        // only.
        if (r->turned_pixels.size() != bytes) r->turned_pixels.assign(bytes, 0);
        wrapped = WrapPixels(target, r->turned_pixels.data(), r->stored_width, r->stored_height, AV_PIX_FMT_BGRA);
    } else if (wrapped) {
        wrapped = WrapImage(target, image, AV_PIX_FMT_BGRA);
    }
    if (!wrapped) {
        av_frame_free(&target);
        problem = "out of memory";
        return false;
    }
    int code = sws_scale_frame(r->scaler, target, frame);
    // Frees only the frame around the pixels; its buffer was wrapped with NoFree, so the converted
    // pixels remain.
    av_frame_free(&target);
    if (code < 0) {
        problem = "cannot convert a frame: " + ErrorText(code);
        return false;
    }
    if (r->turn) {
        // Takes the stored size, not the image's: for 90 and 270 the image has width and height
        // swapped, as Read has checked.
        TurnPixels(reinterpret_cast<const uint32_t*>(r->turned_pixels.data()), r->stored_width, r->stored_height,
                   r->turn, reinterpret_cast<uint32_t*>(image->block.data));
    }
    return true;
}

// Message for a video that stopped before its header says it should: by the
// frame count where the header gives one, otherwise by time. Frames of a
// variable rate can be far apart, so a time short of the end by less than
// half a second (or 5 % of the part) passes.
bool CheckComplete(Reader* r, std::string& problem) {
    char text[200];
    // Open sets exact_count only when the whole video is read and its header gives a frame count.
    if (r->exact_count) {
        if (r->delivered >= r->expected) return true;
        std::snprintf(text, sizeof text, "the video is cut short: its header promises %lld frames",
                      static_cast<long long>(r->expected));
        problem = text;
        return false;
    }
    // Without a known end there is nothing to compare. Written as a negation so that a NaN passes
    // as well.
    if (!(r->expected_end < INFINITY)) return true;
    const AVStream* s = r->format->streams[r->stream];
    // With no frame delivered, the part counts as having stopped at its very start.
    const double reached = r->delivered_end != AV_NOPTS_VALUE ? StreamTime(s, r->delivered_end) : r->start;
    const double span = r->expected_end - r->start;
    // A part of 60 s may stop 3 s early; one of 4 s gets the minimum of 0.5 s, as 5 % would be
    // only 0.2 s.
    const double slack = span * 0.05 > 0.5 ? span * 0.05 : 0.5;
    if (reached + slack >= r->expected_end) return true;
    std::snprintf(text, sizeof text, "the video is cut short: its frames stop at %.1f s of the %.1f s its header gives",
                  reached - r->start, span);
    problem = text;
    return false;
}

// Returns 1 with a frame in the image, 0 at the end, -1 with `problem`.
int ReadFrame(Reader* r, ImageObject* image, int64_t& pts, std::string& problem) {
    // Once the end or the decoding thread's error has been reported, later calls just report the
    // end.
    if (r->ended) return 0;
    // Stopping at the script's own limit bypasses CheckComplete, since the video itself was not
    // cut short.
    if (r->max_frames > 0 && r->delivered >= r->max_frames) {
        r->ended = true;
        return 0;
    }
    // The thread starts with the first read, so a reader opened only for its info() decodes no
    // frames ahead.
    if (!r->started) {
        // Through a lambda: a thread of DecodeAhead itself would make the
        // module export std::thread's state type for Reader.
        r->worker = std::thread([r] { DecodeAhead(r); });
        r->started = true;
    }
    AVFrame* frame = nullptr;
    {
        std::unique_lock<std::mutex> hold(r->lock);
        // The wait is timed because a signal handler can only set g_interrupted; it cannot notify
        // a condition variable. The conditions are tested again after every wake-up, so a spurious
        // one does no harm.
        while (r->ready.empty() && r->outcome == 1 && !g_interrupted) {
            // Wakes now and then to notice an interrupt.
            r->changed.wait_for(hold, std::chrono::milliseconds(50));
        }
        // Tested before the queue, so an interrupt wins over frames that are ready.
        if (g_interrupted) {
            problem = "interrupted";
            return -1;
        }
        // An empty queue here means that the thread has finished, well or with an error.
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
    // Tells the decoding thread that the queue has room again.
    r->changed.notify_all();
    const bool converted = ConvertInto(r, frame, image, problem);
    pts = frame->pts;
    // The end of the frame, not its beginning, so that CheckComplete compares it with the end of
    // the part.
    r->delivered_end = frame->pts + frame->pkt_duration;
    av_frame_free(&frame);
    if (!converted) return -1;
    ++r->delivered;
    return 1;
}

// The average rate, or FFmpeg's guess of the base rate where there is no average; 30000/1001 gives
// about 29.97. 0 means unknown, and Open then estimates no frame count.
double Rate(const AVStream* s) {
    AVRational rate = s->avg_frame_rate.num > 0 ? s->avg_frame_rate : s->r_frame_rate;
    return rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0.0;
}

// Degrees of the display rotation stored with the stream, 0 if none, in
// FFmpeg's sense: counter-clockwise.
int Rotation(const AVStream* s) {
    const uint8_t* matrix = av_stream_get_side_data(s, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
    if (!matrix) return 0;
    const double degrees = av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
    // FFmpeg returns NaN for a matrix that holds no usable rotation.
    if (std::isnan(degrees)) return 0;
    return int(std::lround(degrees));
}

// The clockwise quarter turn that shows a stream as players show it: 0, 90,
// 180 or 270; 0 also for an angle that is no quarter turn, which pixels
// cannot be turned by exactly.
int UprightTurn(const AVStream* s) {
    // Changes the sign, as FFmpeg counts counter-clockwise, and brings the angle into 0..359. A
    // stored -90 gives 90, a stored 90 gives 270, and 45 gives 315, which is no quarter turn and
    // so becomes 0.
    const int degrees = ((-Rotation(s)) % 360 + 360) % 360;
    return degrees % 90 == 0 ? degrees : 0;
}

// Seconds: a plain number or [HH:]MM:SS[.frac]; false when it is neither.
bool ParseTime(const char* text, double& seconds) {
    int64_t us = 0;
    // The 1 has the text parsed as a duration rather than a date. The result is in microseconds:
    // "1:30.5" gives 90500000, hence 90.5 seconds. Negative times are refused.
    if (av_parse_time(&us, text, 1) < 0 || us < 0) return false;
    seconds = double(us) / 1e6;
    return true;
}

// Reads an optional time field of the options table at `index`.
bool OptionalTime(lua_State* L, int index, const char* field, double& value, bool& given, std::string& problem) {
    given = false;
    if (lua_isnoneornil(L, index)) return true;
    lua_getfield(L, index, field);
    if (!lua_isnil(L, -1)) {
        // Numbers are accepted too: lua_tostring turns the copy on the stack into text. Values
        // such as tables give null and are reported as '?'.
        const char* text = lua_tostring(L, -1);
        if (!text || !ParseTime(text, value)) {
            // The message is built before the pop, since `text` belongs to the Lua value on the
            // stack.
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

}  // namespace

// Locks because the decoding thread may be adding packets through HoldAudio.
void ClearAudio(Reader* r) {
    std::lock_guard<std::mutex> hold(r->lock);
    for (AVPacket* p : r->audio) av_packet_free(&p);
    r->audio.clear();
}

// Changing `stop` under the lock keeps the thread from missing it between its test and its sleep.
// The join waits for the frame being decoded, if any, and is also needed when the thread has ended
// by itself. After it the queue has no other user and is emptied without the lock.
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

bool IsAudio(const Reader* r, int index) {
    return r->format->streams[index]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
}

// Decides which packets FeedDecoder holds, so r->audio also contains subtitle and data packets,
// not sound alone.
bool IsCarried(const Reader* r, int index) {
    const AVMediaType type = r->format->streams[index]->codecpar->codec_type;
    return type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_SUBTITLE || type == AVMEDIA_TYPE_DATA;
}

// Keeps an audio packet that falls inside the window, and notes when a
// stream has passed the window's end.
void HoldAudio(Reader* r, AVPacket* p) {
    const AVStream* s = r->format->streams[p->stream_index];
    // Falls back on the decoding time; a packet with neither time cannot be placed in the window
    // and is kept.
    const int64_t ts = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
    std::lock_guard<std::mutex> hold(r->lock);
    if (ts != AV_NOPTS_VALUE) {
        const double t = StreamTime(s, ts);
        if (t >= r->end) {
            // Noted per stream, because streams are interleaved and reach the window's end at
            // different packets.
            r->audio_done[p->stream_index] = true;
            return;
        }
        if (r->has_start && t < r->start) return;
    }
    AVPacket* held = av_packet_clone(p);
    if (held) r->audio.push_back(held);
}

// Raises a Lua error for a wrong type or a closed reader, so callers may use r->format without a
// test.
Reader* CheckReader(lua_State* L, int index) {
    Reader* r = static_cast<Reader*>(luaL_checkudata(L, index, kReaderType));
    if (!r->format) luaL_argerror(L, index, "video reader was closed");
    return r;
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
    bool upright = false;
    if (!lua_isnoneornil(L, 2)) {
        lua_getfield(L, 2, "frames");
        if (!lua_isnil(L, -1)) max_frames = luaL_checkinteger(L, -1);
        lua_getfield(L, 2, "threads");
        if (!lua_isnil(L, -1)) threads = luaL_checkinteger(L, -1);
        lua_getfield(L, 2, "upright");
        upright = lua_toboolean(L, -1);
        lua_pop(L, 3);
        luaL_argcheck(L, max_frames >= 0, 2, "frames must not be negative");
        luaL_argcheck(L, threads >= 0 && threads <= 256, 2, "threads must be 0 (automatic) to 256");
    }

    // Created before the file is opened, so Lua's collector owns it on every way out. The failure
    // paths below still call CloseReader, to release the file at once rather than at some later
    // collection.
    Reader* r = PushNew<Reader>(L, kReaderType);
    r->path = path;

    AVDictionary* options = nullptr;
    // Only plain files, also for names inside playlists and the like.
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    const std::string url = FileUrl(path);
    int code = avformat_open_input(&r->format, url.c_str(), nullptr, &options);
    // FFmpeg leaves the options it did not use in the dictionary, which has to be freed after
    // success and failure alike.
    av_dict_free(&options);
    if (code < 0) {
        // avformat_open_input has already freed the context when it fails.
        r->format = nullptr;
        return PushPathFailure(L, path,
                               code == AVERROR(ENOENT)       ? "no such file"
                               : code == AVERROR_INVALIDDATA ? "not a video FFmpeg can read"
                                                             : "cannot open: " + ErrorText(code));
    }
    // Decodes a little of the input where needed, as some formats do not state the size or rate in
    // their header.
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
        // Read before CloseReader, which frees the stream it comes from.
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
    if (!r->decoder || !r->frame || !r->packet || avcodec_parameters_to_context(r->decoder, s->codecpar) < 0) {
        CloseReader(r);
        return PushPathFailure(L, path, "out of memory");
    }
    // Has to be set before avcodec_open2, which creates the decoder's threads.
    r->decoder->thread_count = int(threads);
    r->threads = int(threads);
    // Lets the decoder interpret packet timestamps, which are in the stream's units.
    r->decoder->pkt_timebase = s->time_base;
    code = avcodec_open2(r->decoder, codec, nullptr);
    if (code < 0) {
        CloseReader(r);
        return PushPathFailure(L, path, "FFmpeg cannot decode its video: " + ErrorText(code));
    }
    r->stored_width = r->decoder->width;
    r->stored_height = r->decoder->height;
    // Multiplied in 64 bits, so a huge size cannot wrap around and slip under the limit.
    if (r->stored_width <= 0 || r->stored_height <= 0 || int64_t(r->stored_width) * r->stored_height > kMaxPixels) {
        CloseReader(r);
        return PushPathFailure(L, path, "the video's frame size is not usable");
    }
    r->turn = upright ? UprightTurn(s) : 0;
    const bool sideways = r->turn == 90 || r->turn == 270;
    // The size the script sees and must give its images: 1920 x 1080 turned by 90 becomes 1080 x
    // 1920.
    r->width = sideways ? r->stored_height : r->stored_width;
    r->height = sideways ? r->stored_width : r->stored_height;

    // The window, in the stream's own time.
    const double stream_start = s->start_time != AV_NOPTS_VALUE           ? StreamTime(s, s->start_time)
                                : r->format->start_time != AV_NOPTS_VALUE ? double(r->format->start_time) / AV_TIME_BASE
                                                                          : 0.0;
    // Length in seconds, -1 when unknown; the stream's own is preferred to the container's, which
    // may span longer sound.
    double total = -1;
    if (s->duration != AV_NOPTS_VALUE && s->duration > 0) {
        total = StreamTime(s, s->duration);
    } else if (r->format->duration != AV_NOPTS_VALUE && r->format->duration > 0) {
        total = double(r->format->duration) / AV_TIME_BASE;
    }
    r->has_start = has_start;
    // The script counts from the video's beginning, whose timestamp need not be 0: in a stream
    // starting at 1.4, start 10 and duration 5 give a window from 11.4 to 16.4.
    r->start = stream_start + start;
    if (has_duration) r->end = r->start + duration;
    r->max_frames = max_frames;
    if (has_start) {
        const int64_t target = int64_t(r->start * AV_TIME_BASE);
        // The target is also the upper limit, so the seek does not land after the start. Its
        // result is not needed: DecodeNext drops frames before the start wherever reading resumes.
        avformat_seek_file(r->format, -1, INT64_MIN, target, target, 0);
    }
    const double rate = Rate(s);
    // The header's frame count covers the whole video, so it is of use only without a start or
    // duration.
    if (!has_start && !has_duration && s->nb_frames > 0) {
        r->expected = s->nb_frames;
        r->exact_count = true;
    } else if (total > 0) {
        // Of 60 s, start 50 and duration 20 leave 10 s, about 250 frames at 25 per second. A start
        // beyond the end leaves 0. This count is an estimate, so CheckComplete goes by time
        // instead.
        double span = total - start;
        if (has_duration && duration < span) span = duration;
        if (span < 0) span = 0;
        r->expected_end = r->start + span;
        if (rate > 0) r->expected = int64_t(std::llround(span * rate));
    }
    if (r->expected >= 0 && max_frames > 0 && max_frames < r->expected) r->expected = max_frames;
    // One flag per stream, since HoldAudio indexes it by stream number; it must be sized before
    // the decoding thread runs.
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
    // A negative count means unknown, and the field is then left out of the table.
    if (r->expected >= 0) {
        lua_pushnumber(L, double(r->expected));
        lua_setfield(L, -2, "frames");
    }
    lua_pushnumber(L, Rate(s));
    lua_setfield(L, -2, "rate");
    AVRational rate = s->avg_frame_rate.num > 0 ? s->avg_frame_rate : s->r_frame_rate;
    lua_pushfstring(L, "%d/%d", rate.num, rate.den);
    lua_setfield(L, -2, "rate_text");
    // Once turned upright, what is handed out has no rotation left.
    lua_pushinteger(L, r->turn ? 0 : Rotation(s));
    lua_setfield(L, -2, "rotation");
    lua_pushinteger(L, r->turn);
    lua_setfield(L, -2, "turned");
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
    // ConvertInto writes a full frame into the image without checking again, so a smaller image
    // would be overrun.
    if (image->block.width != r->width || image->block.height != r->height) {
        return luaL_argerror(L, 2, "image size differs from the video's frame size");
    }
    int64_t pts = 0;
    std::string problem;
    const int got = ReadFrame(r, image, pts, problem);
    if (got < 0) return PushPathFailure(L, r->path.c_str(), problem);
    if (got == 0) {
        // false rather than nil, so that a script can tell the end from a failure.
        lua_pushboolean(L, 0);
        return 1;
    }
    // In units of the stream's time base, not seconds.
    lua_pushnumber(L, double(pts));
    return 1;
}

// Does not go through CheckReader, so closing a reader twice raises no error.
int CloseReaderLua(lua_State* L) {
    Reader* r = static_cast<Reader*>(luaL_checkudata(L, 1, kReaderType));
    CloseReader(r);
    return 0;
}

int CollectReader(lua_State* L) {
    Reader* r = static_cast<Reader*>(luaL_checkudata(L, 1, kReaderType));
    CloseReader(r);
    // Lua frees the memory without running C++ destructors, so it is called by hand. CloseReader
    // must come first: destroying a std::thread that was not joined ends the process.
    r->~Reader();
    return 0;
}

}  // namespace kv::host::video
