// Whole files: read at once, and written under a temporary name that is
// renamed into place only when complete.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "image/codecs/codec_internal.h"

namespace kv::host::codec {
namespace {

// Files larger than this are refused rather than read: pictures of the sizes
// the drawing takes are far smaller, and it keeps a mistaken argument (a disk
// image, a video) from filling memory.
constexpr size_t kMaxFileBytes = size_t(1) << 31;

bool WriteAll(int fd, const uint8_t* bytes, size_t size) {
    while (size > 0) {
        ssize_t written = write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += written;
        size -= size_t(written);
    }
    return true;
}

}  // namespace

// Reads the whole file into a malloc'd buffer. Works for pipes and other
// files whose size is not known in advance.
bool ReadWholeFile(const char* path, uint8_t*& bytes, size_t& size, char* message) {
    bytes = nullptr;
    size = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SetMessage(message, std::strerror(errno));
        return false;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        SetMessage(message, std::strerror(errno));
        close(fd);
        return false;
    }
    if (S_ISDIR(info.st_mode)) {
        SetMessage(message, "is a directory, not an image file");
        close(fd);
        return false;
    }
    size_t capacity = S_ISREG(info.st_mode) ? size_t(info.st_size) + 1 : size_t(1) << 16;
    if (capacity > kMaxFileBytes) {
        SetMessage(message, "file too large for an image");
        close(fd);
        return false;
    }
    uint8_t* buffer = static_cast<uint8_t*>(std::malloc(capacity));
    if (buffer == nullptr) {
        SetMessage(message, "out of memory");
        close(fd);
        return false;
    }
    size_t used = 0;
    for (;;) {
        if (used == capacity) {
            if (capacity >= kMaxFileBytes) {
                SetMessage(message, "file too large for an image");
                std::free(buffer);
                close(fd);
                return false;
            }
            size_t grown = capacity * 2;
            uint8_t* larger = static_cast<uint8_t*>(std::realloc(buffer, grown));
            if (larger == nullptr) {
                SetMessage(message, "out of memory");
                std::free(buffer);
                close(fd);
                return false;
            }
            buffer = larger;
            capacity = grown;
        }
        ssize_t got = read(fd, buffer + used, capacity - used);
        if (got < 0) {
            if (errno == EINTR) continue;
            SetMessage(message, std::strerror(errno));
            std::free(buffer);
            close(fd);
            return false;
        }
        if (got == 0) break;
        used += size_t(got);
    }
    close(fd);
    bytes = buffer;
    size = used;
    return true;
}

// Everything up to the final slash, or "." when there is none; false when
// it does not fit.
bool FolderOf(const char* path, char* folder, size_t capacity) {
    const char* slash = std::strrchr(path, '/');
    int n;
    if (slash == nullptr) {
        n = std::snprintf(folder, capacity, ".");
    } else if (slash == path) {
        n = std::snprintf(folder, capacity, "/");
    } else {
        n = std::snprintf(folder, capacity, "%.*s", int(slash - path), path);
    }
    return n >= 0 && size_t(n) < capacity;
}

bool ReplaceFileWith(const char* path, const uint8_t* bytes, size_t size, char* message) {
    return ReplaceFile(
        path,
        [&](int fd, char* problem) {
            if (WriteAll(fd, bytes, size)) return true;
            SetMessage(problem, std::strerror(errno));
            return false;
        },
        message);
}

}  // namespace kv::host::codec
