// FFmpeg helpers of both directions: error text, file names that FFmpeg
// takes as nothing but files, and frames that use an image's pixels in place.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <string>

#include "video/video.h"

namespace kv::host::video {
namespace {

// Wraps caller memory as a frame buffer; the memory stays the caller's.
void NoFree(void*, uint8_t*) {}

}  // namespace

std::string ErrorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, text, sizeof text);
    return text;
}

// FFmpeg reads names with a protocol prefix ("concat:", "http:") as URLs;
// "file:" makes every name an ordinary file, whatever it holds.
std::string FileUrl(const char* path) { return std::string("file:") + path; }

bool WrapPixels(AVFrame* f, uint8_t* pixels, int width, int height, AVPixelFormat format) {
    // A frame without a buffer of its own would be given a new one by
    // swscale, and the pixels left untouched.
    const size_t bytes = size_t(width) * size_t(height) * 4;
    f->buf[0] = av_buffer_create(pixels, int(bytes), NoFree, nullptr, 0);
    if (!f->buf[0]) return false;
    f->data[0] = pixels;
    f->linesize[0] = width * 4;
    f->width = width;
    f->height = height;
    f->format = format;
    return true;
}

bool WrapImage(AVFrame* f, ImageObject* image, AVPixelFormat format) {
    return WrapPixels(f, image->block.data, image->block.width, image->block.height, format);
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

}  // namespace kv::host::video
