// Writing: drawings converted and encoded on a thread of their own, with
// the reader's audio copied alongside, under a temporary name until finished.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/opt.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/image_object.h"
#include "common/lua_helpers.h"
#include "video/video.h"

namespace kv::host::video {
namespace {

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
    std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=1/1", w->width,
                  w->height, int(AV_PIX_FMT_BGRA), w->input_base.num, w->input_base.den);
    int code = avfilter_graph_create_filter(&w->source, avfilter_get_by_name("buffer"), "in", args, nullptr, w->graph);
    if (code >= 0) {
        code = avfilter_graph_create_filter(&w->sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr,
                                            w->graph);
    }
    if (code >= 0) {
        const enum AVPixelFormat formats[] = {AV_PIX_FMT_PAL8, AV_PIX_FMT_NONE};
        code = av_opt_set_int_list(w->sink, "pix_fmts", formats, AV_PIX_FMT_NONE, AV_OPT_SEARCH_CHILDREN);
    }
    AVFilterInOut* outputs = avfilter_inout_alloc();
    AVFilterInOut* inputs = avfilter_inout_alloc();
    if (code >= 0 && outputs && inputs) {
        outputs->name = av_strdup("in");
        outputs->filter_ctx = w->source;
        inputs->name = av_strdup("out");
        inputs->filter_ctx = w->sink;
        code = avfilter_graph_parse_ptr(w->graph,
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

Reader* WriterReader(lua_State* L, Writer* w) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, w->reader_ref);
    Reader* r = static_cast<Reader*>(luaL_checkudata(L, -1, kReaderType));
    lua_pop(L, 1);
    return r;
}

}  // namespace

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
        return PushPathFailure(
            L, path,
            std::string("this FFmpeg has no ") + kind.encoder + " encoder for " + kind.description + " output");
    }
    if (kind.codec == Codec::kH264 && (r->width % 2 != 0 || r->height % 2 != 0)) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "H.264 needs an even width and height, but the video is %dx%d; "
                      "use .webm, or .mkv with --lossless",
                      r->width, r->height);
        return PushPathFailure(L, path, text);
    }

    Writer* w = PushNew<Writer>(L, kWriterType);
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
        if (avformat_query_codec(w->format->oformat, source->codecpar->codec_id, FF_COMPLIANCE_NORMAL) != 1) {
            return fail(std::string("a .") + Extension(path) + " file cannot hold the input's " +
                        avcodec_get_name(source->codecpar->codec_id) + " audio, which is copied unchanged; use .mkv");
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
    w->scaler = NewScaler(w->width, w->height, AV_PIX_FMT_BGRA, w->input_format, SWS_FULL_CHR_H_INP, threads);
    if (!w->scaler) return fail("cannot convert the drawings for the encoder");
    lua_pushvalue(L, 2);
    w->reader_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    if (note.empty()) return 1;
    lua_pushstring(L, note.c_str());
    return 2;
}

// writer:write(img, pts) -> true | nil, message
int Write(lua_State* L) {
    Writer* w = CheckWriter(L, 1);
    ImageObject* image = CheckLiveImage(L, 2);
    const lua_Number pts_number = luaL_checknumber(L, 3);
    if (image->block.width != w->width || image->block.height != w->height) {
        return luaL_argerror(L, 2, "image size differs from the video's frame size");
    }
    luaL_argcheck(L, pts_number == pts_number && std::fabs(pts_number) < 9e15, 3, "timestamp out of range");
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
        if (r->max_frames > 0 && r->delivered >= r->max_frames && r->delivered_end != AV_NOPTS_VALUE) {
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

}  // namespace kv::host::video
