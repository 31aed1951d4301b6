// Writing: drawings converted and encoded on a thread of their own, with
// the reader's sound, subtitles and data taken along, under a temporary name
// until finished.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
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

#include "common/file_modes.h"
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

// What becomes of the input's sound.
enum class SoundChoice { kAuto, kCopy, kEncode, kNone };

// One piece of work for the encoding thread: a converted frame, or a packet
// of a stream taken along, already numbered for the output; a copied packet
// is in the output stream's time base, one to be encoded in the input's.
struct Job {
    AVFrame* frame = nullptr;
    AVPacket* audio = nullptr;
};

// A sound stream decoded and encoded again: decoder, a resampling graph made
// at the first decoded frame, and the encoder.
struct Sound {
    int output = -1;
    AVCodecContext* decoder = nullptr;
    AVCodecContext* encoder = nullptr;
    AVFilterGraph* graph = nullptr;
    AVFilterContext* source = nullptr;
    AVFilterContext* sink = nullptr;
    AVFrame* frame = nullptr;
    AVFrame* filtered = nullptr;
    AVPacket* packet = nullptr;
};

void FreeSound(Sound* s) {
    avcodec_free_context(&s->decoder);
    avcodec_free_context(&s->encoder);
    avfilter_graph_free(&s->graph);
    av_frame_free(&s->frame);
    av_frame_free(&s->filtered);
    av_packet_free(&s->packet);
    delete s;
}

struct Writer {
    AVFormatContext* format = nullptr;
    AVCodecContext* encoder = nullptr;
    SwsContext* scaler = nullptr;
    AVPixelFormat input_format = AV_PIX_FMT_NONE;  // what the encoder (or GIF palette) takes
    AVPacket* packet = nullptr;
    AVStream* video = nullptr;
    // GIF, in two passes so that no frame is kept in memory: while writing,
    // each frame goes to the palette's statistics and, losslessly packed, to
    // a spill file; at the finish the frames are read back and mapped onto
    // the palette of them all.
    AVFilterGraph* graph = nullptr;
    AVFilterContext* source = nullptr;
    AVFilterContext* sink = nullptr;
    AVFrame* filtered = nullptr;
    AVCodecContext* spill_encoder = nullptr;
    AVPacket* spill_packet = nullptr;
    std::FILE* spill = nullptr;
    std::string spill_path;
    int spill_pending = -1;
    Codec codec = Codec::kH264;
    std::vector<int> stream_map;  // input stream -> output stream, -1 if not taken along
    std::vector<Sound*> sounds;   // output stream -> its encoding, null if copied
    AVRational input_base{1, 1};
    int64_t offset = 0;  // AV_TIME_BASE units subtracted from every timestamp
    int64_t last_pts = AV_NOPTS_VALUE;
    int width = 0, height = 0;          // the drawings'
    int out_width = 0, out_height = 0;  // the encoded frames', after padding or cropping to even
    std::vector<uint8_t> padded;        // a drawing on the padding's background, when padded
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
    avcodec_free_context(&w->spill_encoder);
    av_packet_free(&w->spill_packet);
    for (Sound*& s : w->sounds) {
        if (s) FreeSound(s);
        s = nullptr;
    }
    w->sounds.clear();
    w->padded.clear();
    w->padded.shrink_to_fit();
}

void DropSpill(Writer* w) {
    if (w->spill) {
        std::fclose(w->spill);
        w->spill = nullptr;
    }
    if (!w->spill_path.empty()) {
        unlink(w->spill_path.c_str());
        w->spill_path.clear();
    }
    DropPending(w->spill_pending);
    w->spill_pending = -1;
}

void AbortWriter(Writer* w) {
    FreeWriter(w);
    DropSpill(w);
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

// The GIF's second pass: frames mapped onto the palette, then encoded.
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

// A spill record: the frame's timestamp, the packet's size, the packet.
int SpillPackets(Writer* w) {
    while (true) {
        int code = avcodec_receive_packet(w->spill_encoder, w->spill_packet);
        if (code == AVERROR(EAGAIN) || code == AVERROR_EOF) return 0;
        if (code < 0) return code;
        const int64_t pts = w->spill_packet->pts;
        const int32_t size = w->spill_packet->size;
        const bool written = std::fwrite(&pts, sizeof pts, 1, w->spill) == 1 &&
                             std::fwrite(&size, sizeof size, 1, w->spill) == 1 &&
                             std::fwrite(w->spill_packet->data, 1, size_t(size), w->spill) == size_t(size);
        av_packet_unref(w->spill_packet);
        if (!written) return AVERROR(errno ? errno : EIO);
    }
}

// The GIF's first pass for one frame: its colours counted for the palette
// (the palette filter keeps only counts, not the frame), and the frame spilled.
int FirstPass(Writer* w, AVFrame* frame) {
    int code = av_buffersrc_add_frame_flags(w->source, frame, AV_BUFFERSRC_FLAG_KEEP_REF);
    if (code < 0) return code;
    // Pulling runs the filter now, so the frame is counted and let go at once.
    code = av_buffersink_get_frame(w->sink, w->filtered);
    av_frame_unref(w->filtered);
    if (code < 0 && code != AVERROR(EAGAIN)) return code;
    code = avcodec_send_frame(w->spill_encoder, frame);
    return code < 0 ? code : SpillPackets(w);
}

// Sound to be encoded again: encoder packets into the file.
int DrainSoundEncoder(Writer* w, Sound* s) {
    while (true) {
        int code = avcodec_receive_packet(s->encoder, s->packet);
        if (code == AVERROR(EAGAIN) || code == AVERROR_EOF) return 0;
        if (code < 0) return code;
        av_packet_rescale_ts(s->packet, s->encoder->time_base, w->format->streams[s->output]->time_base);
        s->packet->stream_index = s->output;
        code = av_interleaved_write_frame(w->format, s->packet);
        if (code < 0) return code;
    }
}

int DrainSoundGraph(Writer* w, Sound* s) {
    if (!s->graph) return 0;
    const AVRational base = av_buffersink_get_time_base(s->sink);
    while (true) {
        int code = av_buffersink_get_frame(s->sink, s->filtered);
        if (code == AVERROR(EAGAIN) || code == AVERROR_EOF) return 0;
        if (code < 0) return code;
        if (s->filtered->pts != AV_NOPTS_VALUE) {
            s->filtered->pts = av_rescale_q(s->filtered->pts, base, s->encoder->time_base);
        }
        code = avcodec_send_frame(s->encoder, s->filtered);
        av_frame_unref(s->filtered);
        if (code < 0) return code;
        code = DrainSoundEncoder(w, s);
        if (code < 0) return code;
    }
}

// The resampling graph, from the first decoded frame's own layout and rate to
// the encoder's, in pieces of the encoder's frame size.
int MakeSoundGraph(Sound* s, const AVFrame* frame) {
    s->graph = avfilter_graph_alloc();
    if (!s->graph) return AVERROR(ENOMEM);
    AVChannelLayout layout;
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || frame->ch_layout.nb_channels == 0) {
        av_channel_layout_default(&layout, frame->ch_layout.nb_channels > 0 ? frame->ch_layout.nb_channels
                                                                            : s->decoder->ch_layout.nb_channels);
    } else if (av_channel_layout_copy(&layout, &frame->ch_layout) < 0) {
        return AVERROR(ENOMEM);
    }
    char from_layout[128] = {0}, to_layout[128] = {0};
    av_channel_layout_describe(&layout, from_layout, sizeof from_layout);
    av_channel_layout_uninit(&layout);
    av_channel_layout_describe(&s->encoder->ch_layout, to_layout, sizeof to_layout);
    const AVRational base = s->decoder->pkt_timebase;
    char args[512];
    std::snprintf(args, sizeof args, "time_base=%d/%d:sample_rate=%d:sample_fmt=%s:channel_layout=%s", base.num,
                  base.den, frame->sample_rate, av_get_sample_fmt_name(AVSampleFormat(frame->format)), from_layout);
    int code = avfilter_graph_create_filter(&s->source, avfilter_get_by_name("abuffer"), "in", args, nullptr, s->graph);
    if (code >= 0) {
        code = avfilter_graph_create_filter(&s->sink, avfilter_get_by_name("abuffersink"), "out", nullptr, nullptr,
                                            s->graph);
    }
    if (code < 0) return code;
    char chain[512];
    std::snprintf(chain, sizeof chain, "aresample=%d,aformat=sample_fmts=%s:sample_rates=%d:channel_layouts=%s",
                  s->encoder->sample_rate, av_get_sample_fmt_name(s->encoder->sample_fmt), s->encoder->sample_rate,
                  to_layout);
    AVFilterInOut* outputs = avfilter_inout_alloc();
    AVFilterInOut* inputs = avfilter_inout_alloc();
    if (outputs && inputs) {
        outputs->name = av_strdup("in");
        outputs->filter_ctx = s->source;
        inputs->name = av_strdup("out");
        inputs->filter_ctx = s->sink;
        code = avfilter_graph_parse_ptr(s->graph, chain, &inputs, &outputs, nullptr);
        if (code >= 0) code = avfilter_graph_config(s->graph, nullptr);
    } else {
        code = AVERROR(ENOMEM);
    }
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
    if (code >= 0 && s->encoder->frame_size > 0 &&
        !(s->encoder->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE)) {
        av_buffersink_set_frame_size(s->sink, unsigned(s->encoder->frame_size));
    }
    return code;
}

// Decodes one packet of a sound encoded again (null: the end), and passes
// what comes out on to the encoder. Damaged packets are skipped, as players do.
int EncodeSound(Writer* w, Sound* s, AVPacket* p) {
    int code = avcodec_send_packet(s->decoder, p);
    if (code < 0 && code != AVERROR_INVALIDDATA && code != AVERROR_EOF) return code;
    while (true) {
        code = avcodec_receive_frame(s->decoder, s->frame);
        if (code == AVERROR(EAGAIN)) return 0;
        if (code == AVERROR_EOF) break;
        if (code == AVERROR_INVALIDDATA) continue;
        if (code < 0) return code;
        if (!s->graph) {
            code = MakeSoundGraph(s, s->frame);
            if (code < 0) {
                av_frame_unref(s->frame);
                return code;
            }
        }
        s->frame->pts = s->frame->best_effort_timestamp;
        code = av_buffersrc_add_frame(s->source, s->frame);
        av_frame_unref(s->frame);
        if (code < 0) return code;
        code = DrainSoundGraph(w, s);
        if (code < 0) return code;
    }
    // The end: what the graph and the encoder still hold.
    if (s->graph) {
        code = av_buffersrc_add_frame(s->source, nullptr);
        if (code < 0) return code;
        code = DrainSoundGraph(w, s);
        if (code < 0) return code;
    }
    code = avcodec_send_frame(s->encoder, nullptr);
    if (code < 0 && code != AVERROR_EOF) return code;
    return DrainSoundEncoder(w, s);
}

int RunJob(Writer* w, Job& job) {
    if (job.audio) {
        Sound* s = w->sounds[size_t(job.audio->stream_index)];
        if (s) return EncodeSound(w, s, job.audio);
        return av_interleaved_write_frame(w->format, job.audio);
    }
    if (w->codec == Codec::kGif) return FirstPass(w, job.frame);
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

// Queues the reader's held packets up to time `until` (seconds in the
// input), numbered for the output.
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
        // A sound encoded again is decoded in its own time base.
        if (!w->sounds[size_t(target)]) av_packet_rescale_ts(p, in->time_base, out->time_base);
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

// A graph of the buffer source "in" and sink "out" around `chain`; more
// sources come in `more` (named by `more_name`).
int BuildGraph(AVFilterGraph* graph, AVFilterContext* in, AVFilterContext* out, AVFilterContext* more,
               const char* more_name, const char* chain) {
    AVFilterInOut* outputs = avfilter_inout_alloc();
    AVFilterInOut* inputs = avfilter_inout_alloc();
    AVFilterInOut* second = more ? avfilter_inout_alloc() : nullptr;
    int code = 0;
    if (outputs && inputs && (!more || second)) {
        outputs->name = av_strdup("in");
        outputs->filter_ctx = in;
        if (second) {
            second->name = av_strdup(more_name);
            second->filter_ctx = more;
            outputs->next = second;
            second = nullptr;
        }
        inputs->name = av_strdup("out");
        inputs->filter_ctx = out;
        code = avfilter_graph_parse_ptr(graph, chain, &inputs, &outputs, nullptr);
        if (code >= 0) code = avfilter_graph_config(graph, nullptr);
    } else {
        code = AVERROR(ENOMEM);
    }
    avfilter_inout_free(&second);
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
    return code;
}

int FrameSource(AVFilterGraph* graph, AVFilterContext** source, const char* name, int width, int height,
                AVPixelFormat format, AVRational base) {
    char args[256];
    std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=1/1", width, height,
                  int(format), base.num, base.den);
    return avfilter_graph_create_filter(source, avfilter_get_by_name("buffer"), name, args, nullptr, graph);
}

// The GIF's first pass: the palette's statistics, and the spill encoder.
bool SetUpGif(Writer* w, int threads, std::string& problem) {
    w->graph = avfilter_graph_alloc();
    w->filtered = av_frame_alloc();
    w->spill_packet = av_packet_alloc();
    if (!w->graph || !w->filtered || !w->spill_packet) {
        problem = "out of memory";
        return false;
    }
    int code = FrameSource(w->graph, &w->source, "in", w->width, w->height, AV_PIX_FMT_BGRA, w->input_base);
    if (code >= 0) {
        code = avfilter_graph_create_filter(&w->sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr,
                                            w->graph);
    }
    if (code >= 0) {
        code = BuildGraph(w->graph, w->source, w->sink, nullptr, nullptr,
                          "palettegen=reserve_transparent=1:stats_mode=full");
    }
    if (code < 0) {
        problem = "cannot set up the GIF palette: " + ErrorText(code);
        return false;
    }
    // FFV1 keeps every bit, alpha included, and packs line drawings small.
    const AVCodec* ffv1 = avcodec_find_encoder(AV_CODEC_ID_FFV1);
    if (!ffv1) {
        problem = "this FFmpeg has no FFV1 encoder, which GIF output uses for its frames";
        return false;
    }
    for (int attempt = 0; attempt < 2 && !w->spill_encoder; ++attempt) {
        AVCodecContext* e = avcodec_alloc_context3(ffv1);
        if (!e) break;
        e->width = w->width;
        e->height = w->height;
        e->pix_fmt = AV_PIX_FMT_BGRA;
        e->time_base = w->input_base;
        if (attempt == 0) {
            // Slices let the packing use several cores; the plain form is the
            // fallback for sizes the slices do not fit.
            av_opt_set_int(e->priv_data, "level", 3, 0);
            av_opt_set_int(e->priv_data, "slices", 4, 0);
            e->thread_type = FF_THREAD_SLICE;
            e->thread_count = threads;
        }
        if (avcodec_open2(e, ffv1, nullptr) < 0) {
            avcodec_free_context(&e);
        } else {
            w->spill_encoder = e;
        }
    }
    if (!w->spill_encoder) {
        problem = "cannot start the FFV1 encoder for the GIF's frames";
        return false;
    }
    return true;
}

// A temporary file beside the output, named after it; "" on failure.
std::string MakeTemporary(const char* path, const char* kind, bool output_mode, std::string& problem) {
    const char* slash = std::strrchr(path, '/');
    const std::string folder = slash ? std::string(path, size_t(slash - path) + 1) : std::string();
    const std::string base = slash ? std::string(slash + 1) : std::string(path);
    std::vector<char> name(folder.size() + base.size() + 32);
    std::snprintf(name.data(), name.size(), "%s.%s.%s-XXXXXX", folder.c_str(), base.c_str(), kind);
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        problem = std::string("cannot write: ") + std::strerror(errno);
        return std::string();
    }
    // mkstemp makes the file private, which suits the spill file; the output
    // gets the mode of the file it replaces, or the usual one.
    if (output_mode) fchmod(fd, OutputMode(path));
    close(fd);
    return name.data();
}

// The GIF's second pass, at the finish: the palette of all frames, then each
// spilled frame mapped onto it and encoded.
int SecondPass(Writer* w) {
    int code = av_buffersrc_add_frame(w->source, nullptr);
    AVFrame* palette = av_frame_alloc();
    if (!palette) return AVERROR(ENOMEM);
    if (code >= 0) code = av_buffersink_get_frame(w->sink, palette);
    if (code == AVERROR_EOF) {
        // No frames, so no palette: the GIF is its header alone.
        av_frame_free(&palette);
        return 0;
    }
    if (code >= 0) code = avcodec_send_frame(w->spill_encoder, nullptr);
    if (code >= 0) code = SpillPackets(w);
    if (code >= 0 && std::fflush(w->spill) != 0) code = AVERROR(errno);
    if (code < 0) {
        av_frame_free(&palette);
        return code;
    }
    std::rewind(w->spill);

    // A graph of its own: the frames and the palette in, paletted frames out.
    avfilter_graph_free(&w->graph);
    w->graph = avfilter_graph_alloc();
    AVFilterContext* palette_source = nullptr;
    code = w->graph ? 0 : AVERROR(ENOMEM);
    if (code >= 0) code = FrameSource(w->graph, &w->source, "in", w->width, w->height, AV_PIX_FMT_BGRA, w->input_base);
    if (code >= 0) {
        code = FrameSource(w->graph, &palette_source, "palette", palette->width, palette->height,
                           AVPixelFormat(palette->format), w->input_base);
    }
    if (code >= 0) {
        code = avfilter_graph_create_filter(&w->sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr,
                                            w->graph);
    }
    if (code >= 0) {
        const enum AVPixelFormat formats[] = {AV_PIX_FMT_PAL8, AV_PIX_FMT_NONE};
        code = av_opt_set_int_list(w->sink, "pix_fmts", formats, AV_PIX_FMT_NONE, AV_OPT_SEARCH_CHILDREN);
    }
    if (code >= 0) {
        code = BuildGraph(w->graph, w->source, w->sink, palette_source, "palette",
                          "[in][palette]paletteuse=alpha_threshold=128");
    }
    if (code >= 0) code = av_buffersrc_add_frame(palette_source, palette);
    if (code >= 0) code = av_buffersrc_add_frame(palette_source, nullptr);
    av_frame_free(&palette);
    if (code < 0) return code;

    AVCodecContext* decoder = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_FFV1));
    AVCodecParameters* parameters = avcodec_parameters_alloc();
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    code = decoder && parameters && packet && frame ? 0 : AVERROR(ENOMEM);
    if (code >= 0) code = avcodec_parameters_from_context(parameters, w->spill_encoder);
    if (code >= 0) code = avcodec_parameters_to_context(decoder, parameters);
    if (code >= 0) {
        decoder->thread_type = FF_THREAD_SLICE;
        decoder->thread_count = w->spill_encoder->thread_count;
        code = avcodec_open2(decoder, decoder->codec, nullptr);
    }
    std::vector<int64_t> times;  // of the frames sent to the decoder and not yet back
    bool more = true;
    while (code >= 0 && !g_interrupted) {
        if (more) {
            int64_t pts = 0;
            int32_t size = 0;
            if (std::fread(&pts, sizeof pts, 1, w->spill) != 1) {
                more = false;
                code = avcodec_send_packet(decoder, nullptr);
            } else if (std::fread(&size, sizeof size, 1, w->spill) != 1 || size <= 0 ||
                       av_new_packet(packet, size) < 0 ||
                       std::fread(packet->data, 1, size_t(size), w->spill) != size_t(size)) {
                code = AVERROR(EIO);
            } else {
                packet->pts = pts;
                times.push_back(pts);
                code = avcodec_send_packet(decoder, packet);
                av_packet_unref(packet);
            }
            if (code < 0) break;
        }
        code = avcodec_receive_frame(decoder, frame);
        if (code == AVERROR(EAGAIN)) {
            code = 0;
            continue;
        }
        if (code == AVERROR_EOF) {
            code = 0;
            break;
        }
        if (code < 0) break;
        // Frames come back in the order they went in.
        frame->pts = times.empty() ? frame->pts : times.front();
        if (!times.empty()) times.erase(times.begin());
        code = av_buffersrc_add_frame(w->source, frame);
        av_frame_unref(frame);
        if (code >= 0) code = DrainGraph(w);
    }
    if (code >= 0 && g_interrupted) code = AVERROR_EXIT;
    if (code >= 0) code = av_buffersrc_add_frame(w->source, nullptr);
    if (code >= 0) code = DrainGraph(w);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_parameters_free(&parameters);
    avcodec_free_context(&decoder);
    return code;
}

Reader* WriterReader(lua_State* L, Writer* w) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, w->reader_ref);
    Reader* r = static_cast<Reader*>(luaL_checkudata(L, -1, kReaderType));
    lua_pop(L, 1);
    return r;
}

// Whether the output container takes a copy of `source`, by writing a
// header with it alone to memory: this also catches codecs FFmpeg puts
// there only as an experiment.
bool Holds(const AVOutputFormat* muxer, const AVStream* source) {
    AVFormatContext* f = nullptr;
    if (avformat_alloc_output_context2(&f, muxer, nullptr, nullptr) < 0 || !f) return false;
    bool holds = false;
    AVStream* s = avformat_new_stream(f, nullptr);
    if (s && avcodec_parameters_copy(s->codecpar, source->codecpar) >= 0) {
        s->codecpar->codec_tag = 0;
        s->time_base = source->time_base;
        av_dict_copy(&s->metadata, source->metadata, 0);
        if (avio_open_dyn_buf(&f->pb) >= 0) {
            holds = avformat_write_header(f, nullptr) >= 0;
            uint8_t* bytes = nullptr;
            avio_close_dyn_buf(f->pb, &bytes);
            av_free(bytes);
            f->pb = nullptr;
        }
    }
    avformat_free_context(f);
    return holds;
}

// A decoder for the stream, opened with its parameters; null with `problem`
// set when FFmpeg has none or it does not open.
AVCodecContext* OpenDecoder(const AVStream* s, std::string& problem) {
    const AVCodec* codec = avcodec_find_decoder(s->codecpar->codec_id);
    if (!codec) {
        problem = "FFmpeg has no decoder for it";
        return nullptr;
    }
    AVCodecContext* c = avcodec_alloc_context3(codec);
    int code = c ? avcodec_parameters_to_context(c, s->codecpar) : AVERROR(ENOMEM);
    if (code >= 0) {
        c->pkt_timebase = s->time_base;
        code = avcodec_open2(c, codec, nullptr);
    }
    if (code < 0) {
        problem = "its decoder does not open (" + ErrorText(code) + ")";
        avcodec_free_context(&c);
    }
    return c;
}

// Checks that each of `streams` (sound, by index) decodes its first packets,
// from a second look at the file: empty, or why not, per stream. A stream
// passes as soon as a frame comes out, or when its first few packets give
// no error; it fails when each of them is an error.
std::vector<std::string> CheckFirstPackets(Reader* r, const std::vector<int>& streams) {
    std::vector<std::string> problems(r->format->nb_streams);
    if (streams.empty()) return problems;
    AVFormatContext* f = nullptr;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    const std::string url = FileUrl(r->path.c_str());
    int code = avformat_open_input(&f, url.c_str(), r->format->iformat, &options);
    av_dict_free(&options);
    if (code < 0) return problems;  // the reader has it open: this look is a bonus
    constexpr int kTries = 4;
    constexpr int kPacketLimit = 5000;
    std::vector<AVCodecContext*> decoders(r->format->nb_streams, nullptr);
    std::vector<int> tried(r->format->nb_streams, 0), errors(r->format->nb_streams, 0);
    std::vector<bool> settled(r->format->nb_streams, true);
    for (int index : streams) {
        std::string problem;
        decoders[size_t(index)] = OpenDecoder(r->format->streams[index], problem);
        settled[size_t(index)] = decoders[size_t(index)] == nullptr;
    }
    AVPacket* p = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    for (int read = 0; p && frame && read < kPacketLimit; ++read) {
        bool open_left = false;
        for (unsigned i = 0; i < r->format->nb_streams; ++i) open_left = open_left || !settled[i];
        if (!open_left || av_read_frame(f, p) < 0) break;
        const unsigned i = unsigned(p->stream_index);
        if (i < r->format->nb_streams && !settled[i] &&
            f->streams[i]->codecpar->codec_id == r->format->streams[i]->codecpar->codec_id) {
            AVCodecContext* c = decoders[i];
            code = avcodec_send_packet(c, p);
            bool decoded = false;
            while (code >= 0) {
                code = avcodec_receive_frame(c, frame);
                if (code >= 0) decoded = true;
                av_frame_unref(frame);
            }
            const bool failed = code != AVERROR(EAGAIN) && code != AVERROR_EOF;
            if (failed) errors[i] += 1;
            tried[i] += 1;
            if (decoded) {
                settled[i] = true;
            } else if (tried[i] >= kTries) {
                settled[i] = true;
                if (errors[i] == tried[i]) problems[i] = "its first packets do not decode (" + ErrorText(code) + ")";
            }
        }
        av_packet_unref(p);
    }
    av_frame_free(&frame);
    av_packet_free(&p);
    for (AVCodecContext*& c : decoders) avcodec_free_context(&c);
    avformat_close_input(&f);
    return problems;
}

// The encoder for sound that is not copied: the container's usual codec.
struct SoundTarget {
    const char* encoder;
    const char* description;
};

SoundTarget UsualSound(const OutputKind& kind, const AVCodecParameters* input) {
    if (std::strcmp(kind.muxer, "webm") == 0) return {"libopus", "Opus"};
    if (std::strcmp(kind.muxer, "matroska") == 0) {
        // Matroska holds nearly everything; lossless sound stays lossless.
        const AVCodecDescriptor* d = avcodec_descriptor_get(input->codec_id);
        if (d && (d->props & AV_CODEC_PROP_LOSSLESS)) return {"flac", "FLAC"};
        return {"libopus", "Opus"};
    }
    return {"aac", "AAC"};
}

bool Listed(const int* list, int value) {
    if (!list) return true;
    for (; *list; ++list) {
        if (*list == value) return true;
    }
    return false;
}

// Opens the encoder of a sound encoded again, with the input's rate and
// channels where the encoder takes them.
AVCodecContext* OpenSoundEncoder(const AVCodec* codec, const AVCodecParameters* input, bool global_header,
                                 std::string& problem) {
    AVCodecContext* e = avcodec_alloc_context3(codec);
    if (!e) {
        problem = "out of memory";
        return nullptr;
    }
    int rate = input->sample_rate > 0 ? input->sample_rate : 48000;
    if (codec->id == AV_CODEC_ID_OPUS) rate = 48000;
    if (!Listed(codec->supported_samplerates, rate)) rate = 48000;
    e->sample_rate = rate;
    const int channels = input->ch_layout.nb_channels > 0 ? input->ch_layout.nb_channels : 2;
    AVChannelLayout layout;
    if (input->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC && input->ch_layout.nb_channels > 0) {
        av_channel_layout_copy(&layout, &input->ch_layout);
    } else {
        av_channel_layout_default(&layout, channels);
    }
    // Opus and AAC as players expect them: mono or stereo for Opus, and a
    // layout the encoder lists for AAC; anything else is mixed to stereo.
    bool keep = codec->id == AV_CODEC_ID_OPUS ? channels <= 2 : !codec->ch_layouts;
    for (const AVChannelLayout* l = codec->ch_layouts; !keep && l && l->nb_channels; ++l) {
        keep = av_channel_layout_compare(l, &layout) == 0;
    }
    if (codec->id == AV_CODEC_ID_FLAC) keep = channels <= 8;
    if (!keep) {
        av_channel_layout_uninit(&layout);
        av_channel_layout_default(&layout, 2);
    }
    av_channel_layout_copy(&e->ch_layout, &layout);
    av_channel_layout_uninit(&layout);
    // The first sample format the encoder lists, float where it can.
    e->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
    for (const AVSampleFormat* f = codec->sample_fmts; f && *f != AV_SAMPLE_FMT_NONE; ++f) {
        if (*f == AV_SAMPLE_FMT_FLT || *f == AV_SAMPLE_FMT_FLTP) e->sample_fmt = *f;
        if (codec->id == AV_CODEC_ID_FLAC && input->bits_per_raw_sample > 16 && *f == AV_SAMPLE_FMT_S32) {
            e->sample_fmt = *f;
        }
    }
    if (codec->id == AV_CODEC_ID_FLAC && input->bits_per_raw_sample > 16) e->bits_per_raw_sample = 24;
    if (codec->id != AV_CODEC_ID_FLAC) e->bit_rate = int64_t(e->ch_layout.nb_channels) * 64000;
    e->time_base = AVRational{1, rate};
    if (global_header) e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    const int code = avcodec_open2(e, codec, nullptr);
    if (code < 0) {
        problem = std::string("cannot start the ") + codec->name + " encoder: " + ErrorText(code);
        avcodec_free_context(&e);
    }
    return e;
}

void AddNote(std::vector<std::string>& notes, const std::string& line) {
    for (const std::string& n : notes) {
        if (n == line) return;
    }
    notes.push_back(line);
}

// The codec's name; for a stream FFmpeg has no codec for (a timecode or
// metadata track), the four letters the file gives it.
std::string CodecName(const AVStream* s) {
    if (s->codecpar->codec_id == AV_CODEC_ID_NONE && s->codecpar->codec_tag != 0) {
        char tag[AV_FOURCC_MAX_STRING_SIZE] = {0};
        return av_fourcc_make_string(tag, s->codecpar->codec_tag);
    }
    return avcodec_get_name(s->codecpar->codec_id);
}

// The names of the input's audio streams to be copied, for a message.
std::string CopiedNames(Reader* r, Writer* w) {
    std::string names;
    for (unsigned i = 0; i < r->format->nb_streams; ++i) {
        if (w->stream_map[i] < 0 || w->sounds[size_t(w->stream_map[i])]) continue;
        if (!IsAudio(r, int(i))) continue;
        names += names.empty() ? "" : ", ";
        names += CodecName(r->format->streams[i]);
    }
    return names;
}

const char* TypeWord(AVMediaType type) {
    switch (type) {
        case AVMEDIA_TYPE_SUBTITLE:
            return "subtitles";
        case AVMEDIA_TYPE_ATTACHMENT:
            return "attachment";
        default:
            return "data";
    }
}

}  // namespace

// video.create(path, reader [, options]) -> writer, note | nil, message
int Create(lua_State* L) {
    const char* path = luaL_checkstring(L, 1);
    Reader* r = CheckReader(L, 2);
    if (!lua_isnoneornil(L, 3)) luaL_checktype(L, 3, LUA_TTABLE);
    // What is taken along is collected while the frames are read.
    if (r->started || r->keep_audio) return luaL_argerror(L, 2, "a writer needs a reader that has not been read yet");
    int quality = 65;
    bool lossless = false;
    lua_Integer threads = 0;
    SoundChoice sound = SoundChoice::kAuto;
    bool crop = false;
    lua_Integer background = 0xFFFFFF;
    if (!lua_isnoneornil(L, 3)) {
        lua_getfield(L, 3, "quality");
        if (!lua_isnil(L, -1)) quality = int(luaL_checkinteger(L, -1));
        lua_getfield(L, 3, "lossless");
        lossless = lua_toboolean(L, -1);
        lua_getfield(L, 3, "threads");
        if (!lua_isnil(L, -1)) threads = luaL_checkinteger(L, -1);
        lua_getfield(L, 3, "audio");
        if (!lua_isnil(L, -1)) {
            const std::string choice = luaL_checkstring(L, -1);
            if (choice == "copy") {
                sound = SoundChoice::kCopy;
            } else if (choice == "encode") {
                sound = SoundChoice::kEncode;
            } else if (choice == "none") {
                sound = SoundChoice::kNone;
            } else {
                return luaL_argerror(L, 3, "audio must be \"copy\", \"encode\" or \"none\"");
            }
        }
        lua_getfield(L, 3, "even");
        if (!lua_isnil(L, -1)) {
            const std::string choice = luaL_checkstring(L, -1);
            if (choice != "pad" && choice != "crop") return luaL_argerror(L, 3, "even must be \"pad\" or \"crop\"");
            crop = choice == "crop";
        }
        lua_getfield(L, 3, "background");
        if (!lua_isnil(L, -1)) background = luaL_checkinteger(L, -1);
        lua_pop(L, 6);
    }
    luaL_argcheck(L, threads >= 0 && threads <= 256, 3, "threads must be 0 (automatic) to 256");
    luaL_argcheck(L, quality >= 1 && quality <= 100, 3, "quality must be 1 to 100");
    luaL_argcheck(L, background >= 0 && background <= 0xFFFFFF, 3, "background must be a colour 0xRRGGBB");
    OutputKind kind;
    std::string problem;
    if (!ChooseOutput(path, lossless, kind, problem)) return PushPathFailure(L, path, problem);
    const std::string ext = Extension(path);
    const AVCodec* codec = avcodec_find_encoder_by_name(kind.encoder);
    if (!codec) {
        return PushPathFailure(
            L, path,
            std::string("this FFmpeg has no ") + kind.encoder + " encoder for " + kind.description + " output");
    }
    std::vector<std::string> notes;
    int out_width = r->width, out_height = r->height;
    if (kind.codec == Codec::kH264 && (r->width % 2 != 0 || r->height % 2 != 0)) {
        // H.264 in 4:2:0, as every player takes it, needs even sides.
        out_width = crop ? r->width & ~1 : (r->width + 1) & ~1;
        out_height = crop ? r->height & ~1 : (r->height + 1) & ~1;
        char text[200];
        if (out_width == 0 || out_height == 0) {
            std::snprintf(text, sizeof text,
                          "H.264 needs an even width and height, and the video is %dx%d: too small "
                          "to crop; pad it instead",
                          r->width, r->height);
            return PushPathFailure(L, path, text);
        }
        if (crop) {
            std::snprintf(text, sizeof text,
                          "H.264 needs an even width and height: the %dx%d video is cropped to %dx%d", r->width,
                          r->height, out_width, out_height);
        } else {
            std::snprintf(text, sizeof text,
                          "H.264 needs an even width and height: the %dx%d video is padded to %dx%d with #%06X",
                          r->width, r->height, out_width, out_height, unsigned(background));
        }
        AddNote(notes, text);
    }

    Writer* w = PushNew<Writer>(L, kWriterType);
    w->codec = kind.codec;
    w->path = path;
    w->width = r->width;
    w->height = r->height;
    w->out_width = out_width;
    w->out_height = out_height;
    const AVStream* in = r->format->streams[r->stream];
    w->input_base = in->time_base;
    w->offset = r->has_start ? int64_t(std::llround(r->start * AV_TIME_BASE)) : 0;

    // The temporary file beside the output, so the rename stays on one disk.
    InstallHandlers();
    w->temp = MakeTemporary(path, "part", true, problem);
    if (w->temp.empty()) return PushPathFailure(L, path, problem);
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
    e->width = w->out_width;
    e->height = w->out_height;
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
    const bool global_header = (w->format->oformat->flags & AVFMT_GLOBALHEADER) != 0;
    if (global_header) e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    code = avcodec_open2(e, codec, nullptr);
    if (code < 0) return fail(std::string("cannot start the ") + kind.encoder + " encoder: " + ErrorText(code));
    code = avcodec_parameters_from_context(w->video->codecpar, e);
    if (code < 0) return fail("out of memory");
    w->video->time_base = e->time_base;
    w->video->avg_frame_rate = e->framerate;
    w->video->r_frame_rate = in->r_frame_rate;
    w->video->sample_aspect_ratio = in->sample_aspect_ratio;

    // Rotation shown by players, as the input had it, unless the frames were
    // turned upright already.
    size_t matrix_size = 0;
    const uint8_t* matrix = av_stream_get_side_data(in, AV_PKT_DATA_DISPLAYMATRIX, &matrix_size);
    if (matrix && kind.codec != Codec::kGif && r->turn == 0) {
        uint8_t* copy = av_stream_new_side_data(w->video, AV_PKT_DATA_DISPLAYMATRIX, matrix_size);
        if (!copy) return fail("out of memory");
        std::memcpy(copy, matrix, matrix_size);
    }

    // The sound: which streams are copied, encoded again or left out.
    const unsigned streams = r->format->nb_streams;
    w->stream_map.assign(streams, -1);
    std::vector<int> sound_streams;  // to be checked by decoding their first packets
    std::vector<bool> encode(streams, false);
    for (unsigned i = 0; i < streams; ++i) {
        if (!IsAudio(r, int(i)) || sound == SoundChoice::kNone) continue;
        const AVStream* source = r->format->streams[i];
        const std::string name = CodecName(source);
        if (kind.codec == Codec::kGif) {
            if (sound == SoundChoice::kCopy)
                return fail("GIF holds no sound, so the " + name + " audio cannot be copied");
            AddNote(notes, "GIF holds no sound: the audio is left out");
            continue;
        }
        std::string why;
        AVCodecContext* check = OpenDecoder(source, why);
        avcodec_free_context(&check);
        if (!why.empty()) {
            if (sound == SoundChoice::kCopy) {
                return fail("the input's " + name + " audio cannot be copied: " + why + ", so no player could play it");
            }
            AddNote(notes, "the input's " + name + " audio is left out: " + why);
            continue;
        }
        const bool holds = Holds(w->format->oformat, source);
        if (sound == SoundChoice::kCopy && !holds) {
            return fail("a ." + ext + " file cannot hold the input's " + name +
                        " audio, which is copied unchanged; use .mkv, or let the audio be encoded");
        }
        encode[i] = sound == SoundChoice::kEncode || !holds;
        sound_streams.push_back(int(i));
    }
    // A stream whose header is damaged can open and still not decode.
    const std::vector<std::string> first = CheckFirstPackets(r, sound_streams);
    for (int i : sound_streams) {
        const AVStream* source = r->format->streams[i];
        const std::string name = CodecName(source);
        if (!first[size_t(i)].empty()) {
            if (sound == SoundChoice::kCopy) {
                return fail("the input's " + name + " audio cannot be copied: " + first[size_t(i)] +
                            ", so no player could play it");
            }
            AddNote(notes, "the input's " + name + " audio is left out: " + first[size_t(i)]);
            continue;
        }
        AVStream* out = avformat_new_stream(w->format, nullptr);
        if (!out) return fail("out of memory");
        w->sounds.resize(size_t(out->index) + 1, nullptr);
        if (encode[size_t(i)]) {
            const SoundTarget target = UsualSound(kind, source->codecpar);
            const AVCodec* sound_codec = avcodec_find_encoder_by_name(target.encoder);
            if (!sound_codec) {
                return fail(std::string("this FFmpeg has no ") + target.encoder + " encoder for the " + name +
                            " audio");
            }
            Sound* s = new (std::nothrow) Sound();
            if (!s) return fail("out of memory");
            w->sounds[size_t(out->index)] = s;
            s->output = out->index;
            s->decoder = OpenDecoder(source, problem);
            if (!s->decoder) return fail("the input's " + name + " audio: " + problem);
            s->encoder = OpenSoundEncoder(sound_codec, source->codecpar, global_header, problem);
            if (!s->encoder) return fail(problem);
            s->frame = av_frame_alloc();
            s->filtered = av_frame_alloc();
            s->packet = av_packet_alloc();
            if (!s->frame || !s->filtered || !s->packet ||
                avcodec_parameters_from_context(out->codecpar, s->encoder) < 0) {
                return fail("out of memory");
            }
            out->time_base = s->encoder->time_base;
            if (sound != SoundChoice::kEncode) {
                AddNote(notes, "a ." + ext + " file cannot hold the input's " + name + " audio: it is encoded as " +
                                   target.description);
            }
        } else {
            if (avcodec_parameters_copy(out->codecpar, source->codecpar) < 0) return fail("out of memory");
            out->codecpar->codec_tag = 0;
            out->time_base = source->time_base;
        }
        av_dict_copy(&out->metadata, source->metadata, 0);
        out->disposition = source->disposition;
        w->stream_map[size_t(i)] = out->index;
    }

    // Subtitles, data and attachments: copied where the container holds
    // them, otherwise said in one line.
    std::string left_out, undecodable;
    for (unsigned i = 0; i < streams; ++i) {
        const AVStream* source = r->format->streams[i];
        const AVMediaType type = source->codecpar->codec_type;
        if (type != AVMEDIA_TYPE_SUBTITLE && type != AVMEDIA_TYPE_DATA && type != AVMEDIA_TYPE_ATTACHMENT) continue;
        const std::string what = CodecName(source) + " " + TypeWord(type);
        if (kind.codec == Codec::kGif || !Holds(w->format->oformat, source)) {
            if (left_out.find(what) == std::string::npos) left_out += (left_out.empty() ? "" : ", ") + what;
            continue;
        }
        if (type == AVMEDIA_TYPE_SUBTITLE) {
            std::string why;
            AVCodecContext* check = OpenDecoder(source, why);
            avcodec_free_context(&check);
            // Only a decoder that exists and fails says the stream is broken.
            if (!why.empty() && avcodec_find_decoder(source->codecpar->codec_id)) {
                undecodable += (undecodable.empty() ? "" : ", ") + what;
                continue;
            }
        }
        AVStream* out = avformat_new_stream(w->format, nullptr);
        if (!out || avcodec_parameters_copy(out->codecpar, source->codecpar) < 0) return fail("out of memory");
        w->sounds.resize(size_t(out->index) + 1, nullptr);
        out->codecpar->codec_tag = 0;
        out->time_base = source->time_base;
        av_dict_copy(&out->metadata, source->metadata, 0);
        out->disposition = source->disposition;
        w->stream_map[i] = out->index;
    }
    if (!left_out.empty()) AddNote(notes, "a ." + ext + " file cannot hold the input's " + left_out + ": left out");
    if (!undecodable.empty()) AddNote(notes, "the input's " + undecodable + " are left out: they do not decode");
    w->sounds.resize(w->format->nb_streams, nullptr);
    r->keep_audio = true;
    ClearAudio(r);

    av_dict_copy(&w->format->metadata, r->format->metadata, 0);
    const std::string url = FileUrl(w->temp.c_str());
    code = avio_open(&w->format->pb, url.c_str(), AVIO_FLAG_WRITE);
    if (code < 0) return fail(WriteProblem(code));
    code = avformat_write_header(w->format, nullptr);
    if (code == AVERROR_EXPERIMENTAL) {
        // Each copied stream was tried alone; together they still may not go.
        return fail("a ." + ext + " file cannot hold the input's " + CopiedNames(r, w) +
                    " audio, which is copied unchanged (FFmpeg writes it only experimentally); use .mkv");
    }
    if (code < 0) return fail(WriteProblem(code));

    // The drawing stays the caller's: each frame is converted into one of
    // the encoder's own, which the encoding thread then owns.
    w->input_format = kind.codec == Codec::kGif ? AV_PIX_FMT_BGRA : pixel_format;
    if (kind.codec == Codec::kGif) {
        if (!SetUpGif(w, int(threads), problem)) return fail(problem);
        w->spill_path = MakeTemporary(path, "frames", false, problem);
        if (w->spill_path.empty()) return fail(problem);
        w->spill_pending = AddPending(w->spill_path);
        w->spill = std::fopen(w->spill_path.c_str(), "w+b");
        if (!w->spill) return fail(std::string("cannot write: ") + std::strerror(errno));
    }
    if (w->out_width > w->width || w->out_height > w->height) {
        // The padding's pixels are set once; each drawing is copied over the rest.
        const uint32_t pixel = 0xFF000000u | uint32_t(background);
        w->padded.resize(size_t(w->out_width) * size_t(w->out_height) * 4);
        for (size_t i = 0; i < w->padded.size(); i += 4) std::memcpy(&w->padded[i], &pixel, 4);
    }
    w->scaler =
        NewScaler(w->out_width, w->out_height, AV_PIX_FMT_BGRA, w->input_format, SWS_FULL_CHR_H_INP, int(threads));
    if (!w->scaler) return fail("cannot convert the drawings for the encoder");
    lua_pushvalue(L, 2);
    w->reader_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    if (notes.empty()) return 1;
    std::string note;
    for (const std::string& line : notes) note += (note.empty() ? "" : "\n") + line;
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
    if (code >= 0 && !w->padded.empty()) {
        // Padded to even: the drawing over the background, in the top left.
        const size_t row = size_t(w->width) * 4, padded_row = size_t(w->out_width) * 4;
        for (int y = 0; y < w->height; ++y) {
            std::memcpy(&w->padded[size_t(y) * padded_row], image->block.data + size_t(y) * row, row);
        }
        source->data[0] = w->padded.data();
        source->linesize[0] = int(padded_row);
    }
    if (code >= 0) {
        // Cropped to even: the same pixels, the last column or row unread.
        source->width = w->out_width;
        source->height = w->out_height;
        frame->format = w->input_format;
        frame->width = w->out_width;
        frame->height = w->out_height;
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
    // The rest of what is taken along: the window ends where the last frame
    // ends. Only sound is waited for; subtitles and data come with it.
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
                if (w->stream_map[i] >= 0 && IsAudio(r, int(i)) && !r->audio_done[i]) all_done = false;
            }
            if (all_done) break;
            code = av_read_frame(r->format, r->packet);
            if (code < 0) {
                code = 0;
                break;
            }
            if (IsCarried(r, r->packet->stream_index)) HoldAudio(r, r->packet);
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
    for (Sound* s : w->sounds) {
        if (s && code >= 0) code = EncodeSound(w, s, nullptr);
    }
    if (code >= 0 && w->codec == Codec::kGif) code = SecondPass(w);
    if (g_interrupted) {
        AbortWriter(w);
        return PushPathFailure(L, w->path.c_str(), "interrupted");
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
    AbortWriter(w);  // frees what is left, the spill file too; the file is in place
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

// video.stores_rotation(path) -> whether the output's container keeps the
// input's rotation beside the frames (with this FFmpeg: MP4 and MOV only).
int StoresRotationLua(lua_State* L) {
    const std::string ext = Extension(luaL_checkstring(L, 1));
    lua_pushboolean(L, ext == "mp4" || ext == "mov");
    return 1;
}

}  // namespace kv::host::video
