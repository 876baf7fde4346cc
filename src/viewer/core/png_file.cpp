// viewer/png_file.cpp: writing the renders' PNG files through libpng.
#include "viewer/png_file.h"

#include "common/fresh_file.h"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace {

// Encodes bottom-up RGB rows as a PNG through libpng and moves the finished file to its
// destination. WritePngFile opens a temporary file and passes a WriteTarget to EncodePng, whose
// libpng callbacks write through its stream and record there what went wrong. An error raised in a
// callback jumps back into EncodePng, which frees libpng's structures and returns -1. The rename
// comes only after flush, sync and close, and a failure once the temporary file is open removes it
// again.
bool EndsWithPng(const std::string& path) {
    static const char suffix[] = ".png";
    const size_t n = sizeof suffix - 1;
    if (path.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = path[path.size() - n + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i]) return false;
    }
    return true;
}

// Where libpng's callbacks leave what went wrong: the errno of a failed write, or libpng's own
// message.
struct WriteTarget {
    // Borrowed from WritePngFile, which also closes it; EncodePng and the callbacks only write and
    // flush.
    FILE* file;
    // Zero means no system error was recorded, and WritePngFile then reports message instead.
    int error;
    char message[200];
};

void WriteData(png_structp png, png_bytep data, png_size_t length) {
    WriteTarget* target = static_cast<WriteTarget*>(png_get_io_ptr(png));
    if (fwrite(data, 1, length, target->file) != length) {
        // A short write need not set errno; EIO keeps error nonzero so that the failure isn't
        // taken for a libpng message.
        target->error = errno != 0 ? errno : EIO;
        png_error(png, "write failed");
    }
}

void FlushData(png_structp png) {
    WriteTarget* target = static_cast<WriteTarget*>(png_get_io_ptr(png));
    if (fflush(target->file) != 0) {
        target->error = errno != 0 ? errno : EIO;
        png_error(png, "write failed");
    }
}

void OnError(png_structp png, png_const_charp message) {
    WriteTarget* target = static_cast<WriteTarget*>(png_get_error_ptr(png));
    // The text is copied, cut to 199 characters if longer, because it must still be readable after
    // EncodePng has destroyed the write struct.
    snprintf(target->message, sizeof target->message, "%s", message);
    // libpng requires that an error handler does not return, so control goes to the setjmp in
    // EncodePng.
    png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

// The libpng part, kept apart from any C++ object because a failure returns by longjmp.
// Returns 0, or -1 with target->error or target->message set.
int EncodePng(WriteTarget* target, const unsigned char* rgb_rows, int width, int height) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, target, OnError, OnWarning);
    if (!png) {
        target->error = ENOMEM;
        return -1;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        target->error = ENOMEM;
        return -1;
    }
    // Must be set before the first libpng call below that can fail. Both pointers are assigned
    // before it and not changed until the cleanup, so their values are still valid after the jump.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return -1;
    }
    png_set_write_fn(png, target, WriteData, FlushData);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const size_t row_bytes = 3 * static_cast<size_t>(width);
    // OpenGL gives the bottom row first; PNG stores the top row first.
    for (int row = height - 1; row >= 0; --row) {
        // With width 2 and height 3 a row is 6 bytes, and the rows are taken from offsets 12, 6
        // and 0.
        png_write_row(png, rgb_rows + row_bytes * static_cast<size_t>(row));
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return 0;
}

}  // namespace

bool IsPngName(const std::string& path) { return EndsWithPng(path); }

int WritePngFile(const std::string& path, const unsigned char* rgb_rows, int width, int height,
                 std::string* reason) {
    if (width <= 0 || height <= 0) {
        *reason = "the picture has no pixels";
        return -1;
    }
    const std::string temp = TemporaryName(path);
    const int fd = OpenFreshFile(temp);
    if (fd < 0) {
        *reason = strerror(errno);
        return -1;
    }
    WriteTarget target;
    target.file = fdopen(fd, "wb");
    target.error = 0;
    target.message[0] = '\0';
    if (!target.file) {
        *reason = strerror(errno);
        // The reason is taken first because close and unlink may change errno. No stream owns the
        // descriptor here, so it is closed directly.
        close(fd);
        unlink(temp.c_str());
        return -1;
    }
    int failed = EncodePng(&target, rgb_rows, width, height);
    // Buffered bytes reach the disk only at the flush and the close, so a full disk may first
    // show there.
    if (failed == 0 && fflush(target.file) != 0) {
        target.error = errno;
        failed = -1;
    }
    // EINVAL and EROFS are let through: they mean the target doesn't support syncing, not that
    // data was lost.
    if (failed == 0 && fsync(fileno(target.file)) != 0 && errno != EINVAL && errno != EROFS) {
        target.error = errno;
        failed = -1;
    }
    // fclose stands first in the condition so that the stream is closed even after an earlier
    // failure, whose error is then kept.
    if (fclose(target.file) != 0 && failed == 0) {
        target.error = errno;
        failed = -1;
    }
    // Within one directory rename replaces an existing file in one step, so a reader sees either
    // the old picture or the complete new one.
    if (failed == 0 && rename(temp.c_str(), path.c_str()) != 0) {
        target.error = errno;
        failed = -1;
    }
    if (failed != 0) {
        unlink(temp.c_str());
        *reason = target.error != 0 ? strerror(target.error) : target.message;
        return -1;
    }
    return 0;
}
