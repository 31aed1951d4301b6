// Fuzz target: the host layer's PNG, JPEG, WebP and TIFF decoders, EXIF and
// TIFF orientation included, on arbitrary bytes. Every input must either
// decode to a sane image or be refused with a one-line message; a sanitizer
// report or an inconsistent result is a crash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image/codecs/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kv::host::PixelBlock image;
    char message[kv::host::kMessageSize];
    message[0] = '\0';
    if (kv::host::DecodeImage(data, size, image, message)) {
        if (image.data == nullptr || image.width <= 0 || image.height <= 0 ||
            static_cast<int64_t>(image.width) * image.height > kv::host::kMaxPixels) {
            std::fprintf(stderr, "decoded an impossible image %dx%d\n", image.width, image.height);
            std::abort();
        }
        // Touch the first and the last pixel: the block must cover them all.
        volatile uint8_t first = image.data[0];
        volatile uint8_t last = image.data[static_cast<size_t>(image.width) * image.height * 4 - 1];
        (void)first;
        (void)last;
        std::free(image.data);
    } else if (image.data != nullptr || message[0] == '\0' || std::memchr(message, '\0', sizeof message) == nullptr ||
               std::strchr(message, '\n') != nullptr) {
        std::fprintf(stderr, "refusal without a one-line message, or with a block left over\n");
        std::abort();
    }
    return 0;
}
