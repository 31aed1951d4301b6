// GIF through giflib, as a still picture: the first frame laid on the
// logical screen. A file with a second frame is an animation and is refused,
// so that a video is not silently cut to its first frame.
#include <gif_lib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image/codecs/codec_internal.h"

namespace kv::host::codec {
namespace {

struct GifMemory {
    const uint8_t* bytes;
    size_t size;
    size_t position;
};

int ReadGifMemory(GifFileType* gif, GifByteType* buffer, int count) {
    GifMemory* memory = static_cast<GifMemory*>(gif->UserData);
    if (count <= 0 || memory->position >= memory->size) return 0;
    const size_t n = std::min(size_t(count), memory->size - memory->position);
    std::memcpy(buffer, memory->bytes + memory->position, n);
    memory->position += n;
    return int(n);
}

void SetGifMessage(char* message, const char* what, int error) {
    const char* text = GifErrorString(error);
    if (text != nullptr) {
        std::snprintf(message, kMessageSize, "%s: %s", what, text);
    } else {
        SetMessage(message, what);
    }
    KeepOneLine(message);
}

// The stored row of the `index`th row that an interlaced frame delivers:
// every 8th row from 0, every 8th from 4, every 4th from 2, every 2nd from 1.
int InterlacedRow(int index, int height) {
    static const int kStart[4] = {0, 4, 2, 1};
    static const int kStep[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
        const int rows = height > kStart[pass] ? (height - kStart[pass] + kStep[pass] - 1) / kStep[pass] : 0;
        if (index < rows) return kStart[pass] + index * kStep[pass];
        index -= rows;
    }
    return -1;
}

// Reads the extension at hand; a graphic control block sets `transparent`.
bool ReadExtension(GifFileType* gif, int& transparent) {
    int code = 0;
    GifByteType* data = nullptr;
    if (DGifGetExtension(gif, &code, &data) != GIF_OK) return false;
    if (code == GRAPHICS_EXT_FUNC_CODE && data != nullptr) {
        GraphicsControlBlock control;
        if (DGifExtensionToGCB(data[0], data + 1, &control) == GIF_OK) transparent = control.TransparentColor;
    }
    while (data != nullptr) {
        if (DGifGetExtensionNext(gif, &data) != GIF_OK) return false;
    }
    return true;
}

// Decodes the frame whose descriptor was just read onto `canvas`
// (canvas_w x canvas_h BGRA, transparent), clipped to it.
bool ReadFrame(GifFileType* gif, int transparent, uint8_t* canvas, int canvas_w, int canvas_h, char* message) {
    const GifImageDesc& frame = gif->Image;
    const ColorMapObject* colours = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
    if (colours == nullptr || colours->Colors == nullptr) {
        SetMessage(message, "corrupt GIF: no colour table");
        return false;
    }
    if (frame.Width <= 0 || frame.Height <= 0) return true;
    GifPixelType* line = static_cast<GifPixelType*>(std::malloc(size_t(frame.Width)));
    if (line == nullptr) {
        SetMessage(message, "out of memory");
        return false;
    }
    bool ok = true;
    for (int i = 0; i < frame.Height && ok; ++i) {
        if (DGifGetLine(gif, line, frame.Width) != GIF_OK) {
            SetGifMessage(message, "corrupt or truncated GIF", gif->Error);
            ok = false;
            break;
        }
        const int stored = frame.Interlace ? InterlacedRow(i, frame.Height) : i;
        const int y = frame.Top + stored;
        if (stored < 0 || y < 0 || y >= canvas_h) continue;
        uint8_t* row = canvas + size_t(y) * size_t(canvas_w) * 4;
        for (int x = 0; x < frame.Width; ++x) {
            const int cx = frame.Left + x;
            if (cx < 0 || cx >= canvas_w) continue;
            uint8_t* p = row + size_t(cx) * 4;
            const int index = line[x];
            if (index == transparent) {
                std::memset(p, 0, 4);
            } else if (index < colours->ColorCount) {
                const GifColorType& c = colours->Colors[index];
                p[0] = c.Blue;
                p[1] = c.Green;
                p[2] = c.Red;
                p[3] = 255;
            } else {
                // An index past the table: black, as browsers show it.
                p[0] = p[1] = p[2] = 0;
                p[3] = 255;
            }
        }
    }
    std::free(line);
    return ok;
}

}  // namespace

bool DecodeGif(const uint8_t* bytes, size_t size, PixelBlock& out, char* message, const DecodeLimits& limits) {
    GifMemory memory = {bytes, size, 0};
    int error = 0;
    GifFileType* gif = DGifOpen(&memory, ReadGifMemory, &error);
    if (gif == nullptr) {
        SetGifMessage(message, "corrupt GIF", error);
        return false;
    }
    uint8_t* canvas = nullptr;
    int canvas_w = 0, canvas_h = 0, frames = 0, transparent = NO_TRANSPARENT_COLOR;
    bool ok = true, done = false;
    while (ok && !done) {
        GifRecordType type;
        if (DGifGetRecordType(gif, &type) != GIF_OK) {
            // Trailing bytes after a whole frame are tolerated, as viewers do.
            if (frames == 0) {
                SetGifMessage(message, "corrupt or truncated GIF", gif->Error);
                ok = false;
            }
            break;
        }
        switch (type) {
            case EXTENSION_RECORD_TYPE:
                if (!ReadExtension(gif, transparent)) {
                    SetGifMessage(message, "corrupt or truncated GIF", gif->Error);
                    ok = false;
                }
                break;
            case IMAGE_DESC_RECORD_TYPE:
                if (DGifGetImageDesc(gif) != GIF_OK) {
                    SetGifMessage(message, "corrupt or truncated GIF", gif->Error);
                    ok = false;
                    break;
                }
                if (++frames > 1) {
                    SetMessage(message,
                               "animated GIF: only still pictures are read; give a video output (.mp4, .webm, .mkv "
                               "or .gif) to draw every frame");
                    ok = false;
                    break;
                }
                // The logical screen, or the frame where the screen has no size.
                canvas_w = gif->SWidth > 0 ? gif->SWidth : gif->Image.Width;
                canvas_h = gif->SHeight > 0 ? gif->SHeight : gif->Image.Height;
                if (canvas_w <= 0 || canvas_h <= 0) {
                    SetMessage(message, "image has no pixels");
                    ok = false;
                    break;
                }
                // One row of indices and giflib's tables beside the picture.
                if (!CheckBudget(uint32_t(canvas_w), uint32_t(canvas_h), size,
                                 TurningBytes(uint32_t(canvas_w), uint32_t(canvas_h)) + uint64_t(gif->Image.Width) +
                                     (uint64_t(64) << 10),
                                 limits, message)) {
                    ok = false;
                    break;
                }
                // A frame is decoded row by row, clipped to the screen: its
                // memory is one row, but its time is all its pixels, which the
                // pixel limit bounds too.
                if (limits.max_pixels > 0 &&
                    int64_t(gif->Image.Width) * int64_t(gif->Image.Height) > limits.max_pixels) {
                    std::snprintf(message, kMessageSize, "GIF frame of %dx%d pixels, more than the %lld allowed",
                                  gif->Image.Width, gif->Image.Height, static_cast<long long>(limits.max_pixels));
                    ok = false;
                    break;
                }
                // calloc: what the frame leaves uncovered is transparent.
                canvas = static_cast<uint8_t*>(std::calloc(size_t(canvas_w) * size_t(canvas_h), 4));
                if (canvas == nullptr) {
                    SetMessage(message, "out of memory");
                    ok = false;
                    break;
                }
                ok = ReadFrame(gif, transparent, canvas, canvas_w, canvas_h, message);
                break;
            case TERMINATE_RECORD_TYPE:
                done = true;
                break;
            default:
                break;
        }
    }
    DGifCloseFile(gif, &error);
    if (ok && frames == 0) {
        SetMessage(message, "GIF without a picture");
        ok = false;
    }
    if (!ok) {
        std::free(canvas);
        return false;
    }
    out.data = canvas;
    out.width = canvas_w;
    out.height = canvas_h;
    return true;
}

}  // namespace kv::host::codec
