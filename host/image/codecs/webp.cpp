// WebP through libwebp, EXIF from its container through libwebpdemux.
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>

#include <cstdio>
#include <cstdlib>

#include "image/codecs/codec_internal.h"

namespace kv::host::codec {
namespace {

// The encoder's side limit.
constexpr int32_t kMaxWebpSide = 16383;

// Serves both the header probe and the full decode. Statuses without a case of their own, a
// bitstream error among them, are reported as corruption.
void SetWebpMessage(char* message, VP8StatusCode status) {
    switch (status) {
        case VP8_STATUS_OUT_OF_MEMORY:
            SetMessage(message, "out of memory");
            break;
        case VP8_STATUS_NOT_ENOUGH_DATA:
            SetMessage(message, "truncated WebP: the file ends early");
            break;
        case VP8_STATUS_UNSUPPORTED_FEATURE:
            SetMessage(message, "unsupported WebP feature");
            break;
        default:
            SetMessage(message, "corrupt WebP: the decoder cannot read it");
            break;
    }
}

// Returns string literals, so the caller has nothing to free.
const char* WebpEncodeProblem(WebPEncodingError error) {
    switch (error) {
        case VP8_ENC_ERROR_OUT_OF_MEMORY:
        case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY:
            return "out of memory";
        case VP8_ENC_ERROR_BAD_DIMENSION:
            return "cannot encode WebP: bad picture size";
        case VP8_ENC_ERROR_FILE_TOO_BIG:
            return "cannot encode WebP: the file would be too large";
        default:
            return "cannot encode WebP";
    }
}

}  // namespace

bool DecodeWebp(const uint8_t* bytes, size_t size, PixelBlock& out, char* message, const DecodeLimits& limits) {
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) {
        SetMessage(message, "cannot start the WebP decoder");
        return false;
    }
    // Reads only the header, so animation, empty sizes and the memory budget are settled before
    // any pixel memory is allocated.
    VP8StatusCode status = WebPGetFeatures(bytes, size, &config.input);
    if (status != VP8_STATUS_OK) {
        SetWebpMessage(message, status);
        return false;
    }
    if (config.input.has_animation) {
        SetMessage(message, "animated WebP: only still pictures are read");
        return false;
    }
    const int width = config.input.width, height = config.input.height;
    if (width <= 0 || height <= 0) {
        SetMessage(message, "image has no pixels");
        return false;
    }
    // Format 1 is lossy; lossless and mixed files keep a whole ARGB copy.
    const uint64_t pixel_count = uint64_t(width) * uint64_t(height);
    // A 1000 by 500 picture adds 500,000 bytes to the turning cost when lossy, and 2,000,000
    // otherwise.
    const uint64_t decode_bytes =
        TurningBytes(uint32_t(width), uint32_t(height)) + (config.input.format == 1 ? pixel_count : pixel_count * 4);
    if (!CheckBudget(uint32_t(width), uint32_t(height), size, decode_bytes, limits, message)) return false;
    const size_t length = size_t(width) * size_t(height) * 4;
    uint8_t* pixels = static_cast<uint8_t*>(std::malloc(length));
    if (pixels == nullptr) {
        SetMessage(message, "out of memory");
        return false;
    }
    // Straight (not premultiplied) alpha, decoded straight into the block.
    config.output.colorspace = MODE_BGRA;
    // libwebp writes into our block and does not own it. The stride and size below tell it the
    // block's bounds.
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = pixels;
    config.output.u.RGBA.stride = width * 4;
    config.output.u.RGBA.size = length;
    status = WebPDecode(bytes, size, &config);
    // Releases only what libwebp allocated itself; external memory is left alone, so `pixels`
    // stays valid on success and must be freed by hand on failure.
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) {
        std::free(pixels);
        SetWebpMessage(message, status);
        return false;
    }
    // 1 is EXIF's value for upright. It stands when the container cannot be parsed or has no EXIF,
    // so missing metadata never fails the decode.
    int orientation = 1;
    WebPData data = {bytes, size};
    // The demuxer refers to `bytes` without copying, so they must outlive it.
    WebPDemuxer* demux = WebPDemux(&data);
    if (demux != nullptr) {
        WebPChunkIterator chunk;
        // Chunk numbers start at 1. The iterator is released only if the lookup succeeded.
        if ((WebPDemuxGetI(demux, WEBP_FF_FORMAT_FLAGS) & EXIF_FLAG) && WebPDemuxGetChunk(demux, "EXIF", 1, &chunk)) {
            orientation = BareExifOrientation(chunk.chunk.bytes, chunk.chunk.size);
            WebPDemuxReleaseChunkIterator(&chunk);
        }
        WebPDemuxDelete(demux);
    }
    // `out` is first written here, so every earlier failure leaves it as the caller passed it.
    out.data = pixels;
    out.width = width;
    out.height = height;
    return Orient(out, orientation, message);
}

bool SaveWebp(const char* path, const PixelBlock& image, const SaveOptions& options, char* message) {
    // A side of 16383 passes and 16384 is refused, before any encoder state exists.
    if (image.width > kMaxWebpSide || image.height > kMaxWebpSide) {
        std::snprintf(message, kMessageSize, "WebP holds at most %d pixels a side", int(kMaxWebpSide));
        return false;
    }
    WebPConfig config;
    bool ready;
    // Quality above 0 selects lossy; 0 or below selects lossless, where `compression` is the
    // effort level instead.
    if (options.quality > 0) {
        ready = WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, float(options.quality)) != 0;
    } else {
        // Lossless, and exact: libwebp would otherwise change the colour under
        // fully transparent pixels, which a drawing in solid mode keeps.
        ready = WebPConfigInit(&config) && WebPConfigLosslessPreset(&config, options.compression);
        config.exact = 1;
    }
    // Set after the presets, which overwrite the whole config.
    config.thread_level = 1;
    if (!ready || !WebPValidateConfig(&config)) {
        SetMessage(message, "cannot set up the WebP encoder");
        return false;
    }
    WebPPicture picture;
    if (!WebPPictureInit(&picture)) {
        SetMessage(message, "cannot set up the WebP encoder");
        return false;
    }
    // Must precede the import, which reads it to choose between keeping ARGB and converting to
    // YUV.
    picture.use_argb = config.lossless;
    picture.width = image.width;
    picture.height = image.height;
    // The stride is in bytes: a row of 100 pixels takes 400.
    if (!WebPPictureImportBGRA(&picture, image.data, image.width * 4)) {
        WebPPictureFree(&picture);
        SetMessage(message, "out of memory");
        return false;
    }
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    picture.writer = WebPMemoryWrite;
    // The picture keeps a pointer to `writer`, which collects the output in memory as it grows.
    picture.custom_ptr = &writer;
    bool ok = WebPEncode(&config, &picture) != 0;
    // The error code lives in the picture, so it is read before the picture is freed.
    if (!ok) SetMessage(message, WebpEncodeProblem(picture.error_code));
    WebPPictureFree(&picture);
    // The path is touched only once the whole file is encoded, so a failed encode leaves an
    // existing file alone.
    if (ok) ok = ReplaceFileWith(path, writer.mem, writer.size, message);
    // Frees the encoded bytes on success and failure alike, and only after they have been written
    // out.
    WebPMemoryWriterClear(&writer);
    return ok;
}

}  // namespace kv::host::codec
