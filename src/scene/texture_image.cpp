// scene/texture_image.cpp: image decoding through libjpeg and stb_image, and the exact area
// means.
#include "scene/texture_image.h"

#include <jpeglib.h>
#include <stb_image.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Linear values are kept as whole numbers of this unit: far finer than the 1/255 the means
// are asked for, and a row of 16384 texels sums to less than 2^32.
const double LINEAR_UNIT = 65535.0;

// Regions spanning more texels than this across or down (texture coordinates repeated very
// many times) take the whole image's mean, which is what their mean tends to; the exact walk
// would cost a pass over every texel row they cross.
const double MAX_REGION_SPAN = 65536.0;

// A position in texels, not in texture coordinates: texel (i, j) covers x from i to i + 1 and y
// from j to j + 1.
struct Point {
    double x;
    double y;
};

// The part of the polygon on one side of an axis-aligned line: keep x >= at (axis 0, keep_above)
// and so on. Points made on the line get the line's coordinate exactly.
void Clip(const Point* in, int n, int axis, double at, bool keep_above, Point* out, int* m) {
    *m = 0;
    // A point exactly on the line counts as inside for both directions, so neighbouring strips and
    // columns share their border and leave no gap.
    auto inside = [&](const Point& p) {
        const double v = axis == 0 ? p.x : p.y;
        return keep_above ? v >= at : v <= at;
    };
    // Walks the edges from a to b, the last one closing the polygon. A start inside is kept, and
    // an edge whose ends differ adds its crossing point, so the corners come out in their original
    // order. An empty input gives an empty output.
    for (int i = 0; i < n; ++i) {
        const Point& a = in[i];
        const Point& b = in[(i + 1) % n];
        const bool ia = inside(a), ib = inside(b);
        if (ia) out[(*m)++] = a;
        if (ia != ib) {
            const double va = axis == 0 ? a.x : a.y;
            const double vb = axis == 0 ? b.x : b.y;
            // The ends lie on different sides, so va and vb differ and the divisor is not zero.
            // From 1 to 4 with the line at 3, t is 2/3.
            const double t = (at - va) / (vb - va);
            Point p;
            if (axis == 0) {
                p.x = at;
                p.y = a.y + t * (b.y - a.y);
            } else {
                p.x = a.x + t * (b.x - a.x);
                p.y = at;
            }
            out[(*m)++] = p;
        }
    }
}

// Uses the shoelace sum, whose sign depends on the winding; fabs makes both directions give the
// same area. One or two points enclose nothing and give 0.
double Area(const Point* p, int n) {
    double twice = 0.0;
    for (int i = 0; i < n; ++i) {
        const Point& a = p[i];
        const Point& b = p[(i + 1) % n];
        twice += a.x * b.y - b.x * a.y;
    }
    return std::fabs(twice) / 2.0;
}

// C++ division rounds toward zero, so -1 / 4 is 0. Stepping down when the signs differ and a
// remainder is left gives -1, which places texel -1 in the tile to the left of the image.
long long FloorDiv(long long a, long long b) {
    long long q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// The linear value of each possible sRGB byte in whole units, from 0 for byte 0 to 65535 for byte
// 255, so that Build needs no pow for each texel.
struct LinearTable {
    uint32_t value[256];
    LinearTable() {
        for (int i = 0; i < 256; ++i) {
            value[i] = static_cast<uint32_t>(
                std::lround(SrgbToLinear(static_cast<unsigned char>(i)) * LINEAR_UNIT));
        }
    }
};

bool SizeAllowed(long long width, long long height, unsigned long long max_pixels,
                 std::string* reason) {
    // The fixed limits come first: they turn away zero and negative sides, which the unsigned
    // casts below would turn into huge numbers.
    if (!TextureSizeAllowed(width, height, reason)) return false;
    if (static_cast<unsigned long long>(width) * static_cast<unsigned long long>(height) >
        max_pixels) {
        *reason = "the image has more pixels than allowed here";
        return false;
    }
    return true;
}

// libjpeg reports a fatal error through this, which returns to the decoding call.
struct JpegError {
    // Must stay the first member: libjpeg knows only the address of manager, and ExitJpeg casts
    // that address back to the whole JpegError.
    jpeg_error_mgr manager;
    jmp_buf back;
    char message[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's own handler, which would end the process. libjpeg does not expect this
// function to return, so it leaves through longjmp once the message is saved.
void ExitJpeg(j_common_ptr info) {
    JpegError* error = reinterpret_cast<JpegError*>(info->err);
    (*info->err->format_message)(info, error->message);
    longjmp(error->back, 1);
}

// Its warnings (a file cut short decodes with the rest grey) are not the program's messages.
void QuietJpeg(j_common_ptr, int) {}

// JPEG_DAMAGED alone comes with a message. For the other failures DecodeJpeg supplies the text,
// which keeps std::string out of the function that longjmp leaves.
enum JpegResult { JPEG_DECODED, JPEG_DAMAGED, JPEG_TOO_LARGE, JPEG_NO_MEMORY };

// The part of the decoding that libjpeg may jump out of: plain C, so that nothing is left half
// made when it does. On JPEG_DECODED, *pixels (malloc'd, four bytes a pixel) is the caller's.
JpegResult RunJpeg(const unsigned char* bytes, size_t size, unsigned long long max_pixels,
                   unsigned char** pixels, unsigned* width, unsigned* height, char* message) {
    jpeg_decompress_struct info;
    JpegError error;
    // The handlers must be in place before jpeg_create_decompress, which can itself report an
    // error.
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = ExitJpeg;
    error.manager.emit_message = QuietJpeg;
    error.message[0] = '\0';
    *pixels = nullptr;
    // setjmp gives 0 at first; a fatal error in a later libjpeg call comes back here with 1. The
    // pixel pointer lives in the caller's variable, so its value is still defined after the jump,
    // which a changed plain local's would not be.
    if (setjmp(error.back)) {
        jpeg_destroy_decompress(&info);
        free(*pixels);
        *pixels = nullptr;
        memcpy(message, error.message, JMSG_LENGTH_MAX);
        return JPEG_DAMAGED;
    }
    jpeg_create_decompress(&info);
    // libjpeg reads straight from the caller's bytes, so they must stay in place until the
    // decoding ends.
    jpeg_mem_src(&info, bytes, static_cast<unsigned long>(size));
    jpeg_read_header(&info, TRUE);
    *width = info.image_width;
    *height = info.image_height;
    // The header's size is tested before decompression starts and before the pixel buffer is
    // requested, so an oversized claim costs neither. One side is widened first, so that the
    // product is taken in 64 bits.
    const unsigned long long area = static_cast<unsigned long long>(*width) * *height;
    if (*width == 0 || *height == 0 || *width > MAX_TEXTURE_SIDE || *height > MAX_TEXTURE_SIDE ||
        4 * area > MAX_TEXTURE_BYTES || area > max_pixels) {
        jpeg_destroy_decompress(&info);
        return JPEG_TOO_LARGE;
    }
    // This libjpeg-turbo colour space writes four bytes a pixel, the layout that the buffer and
    // TextureImage use.
    info.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&info);
    // The buffer and the row addresses below rest on exactly this size and on four bytes a pixel;
    // any other output would not fit them.
    if (info.output_width != *width || info.output_height != *height ||
        info.output_components != 4) {
        jpeg_destroy_decompress(&info);
        snprintf(message, JMSG_LENGTH_MAX, "unexpected output size");
        return JPEG_DAMAGED;
    }
    *pixels = static_cast<unsigned char*>(malloc(4 * area));
    if (!*pixels) {
        jpeg_destroy_decompress(&info);
        return JPEG_NO_MEMORY;
    }
    while (info.output_scanline < info.output_height) {
        // libjpeg advances output_scanline by the rows it has delivered, so it also gives the
        // place of the next one: with a width of 100, row 3 starts at byte 1200.
        JSAMPROW row = *pixels + 4 * static_cast<size_t>(*width) * info.output_scanline;
        jpeg_read_scanlines(&info, &row, 1);
    }
    // Finishing can still report a fatal error; the jump then frees the full pixel buffer as well.
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return JPEG_DECODED;
}

// Copies a decoder's width x height RGBA pixels into the image and gives them back to the
// decoder through release, whether or not the copy could be made.
bool KeepPixels(unsigned char* pixels, int width, int height, void (*release)(void*),
                TextureImage* image, std::string* reason) {
    // The vector's allocation can throw, and the decoder's buffer must be released on that path
    // too. The width and height are set only after the copy, so a failure does not leave a size
    // without pixels.
    try {
        image->rgba.assign(pixels, pixels + 4 * static_cast<size_t>(width) * height);
    } catch (const std::bad_alloc&) {
        release(pixels);
        *reason = "the image does not fit in memory";
        return false;
    }
    release(pixels);
    image->width = width;
    image->height = height;
    return true;
}

// JPEG files go to libjpeg, which has stood up to damaged files better than stb_image's
// decoder.
bool DecodeJpeg(const unsigned char* bytes, size_t size, TextureImage* image, std::string* reason,
                unsigned long long max_pixels) {
    unsigned char* pixels = nullptr;
    unsigned width = 0, height = 0;
    char message[JMSG_LENGTH_MAX];
    switch (RunJpeg(bytes, size, max_pixels, &pixels, &width, &height, message)) {
        case JPEG_DAMAGED:
            *reason = std::string("the image cannot be decoded (") + message + ")";
            return false;
        case JPEG_TOO_LARGE:
            // Called for the text alone: RunJpeg has already refused the size, and the same limits
            // applied again give the reason.
            SizeAllowed(width, height, max_pixels, reason);
            return false;
        case JPEG_NO_MEMORY:
            *reason = "the image does not fit in memory";
            return false;
        case JPEG_DECODED:
            break;
    }
    // The sides fit an int because RunJpeg has held them to MAX_TEXTURE_SIDE. The buffer came from
    // malloc, hence free as the release function.
    return KeepPixels(pixels, static_cast<int>(width), static_cast<int>(height), free, image,
                      reason);
}

}  // namespace

// The order of the tests matters: positive sides make the unsigned casts exact, and bounded sides
// keep the product far from overflow. Two sides of 16384 give 2^30 bytes at four a pixel.
bool TextureSizeAllowed(long long width, long long height, std::string* reason) {
    if (width <= 0 || height <= 0) {
        *reason = "the image has no pixels";
        return false;
    }
    if (width > MAX_TEXTURE_SIDE || height > MAX_TEXTURE_SIDE) {
        *reason = "the image is wider or taller than 16384 pixels";
        return false;
    }
    if (static_cast<unsigned long long>(width) * static_cast<unsigned long long>(height) * 4ull >
        MAX_TEXTURE_BYTES) {
        *reason = "the image's pixels would take more than 1 GiB";
        return false;
    }
    return true;
}

namespace {

// Whether every chunk of a PNG, up to its end chunk, lies within the file. The decoder grows its
// buffer for the image data by what a chunk's length claims before it reads the chunk, so a
// damaged length could make it ask for gigabytes of a file of a few hundred bytes.
bool PngChunksFit(const unsigned char* bytes, size_t size) {
    size_t at = 8;  // after the signature
    // Each chunk has 12 bytes around its data: four each for length, type and check sum. The
    // subtraction needs at <= size, which holds at the start because the caller has matched the
    // 8-byte signature, and later because of the length test below.
    while (size - at >= 12) {
        // PNG stores the length with its highest byte first: 00 00 01 00 is 256.
        const size_t length = (static_cast<size_t>(bytes[at]) << 24) |
                              (static_cast<size_t>(bytes[at + 1]) << 16) |
                              (static_cast<size_t>(bytes[at + 2]) << 8) | bytes[at + 3];
        // The length, the type and the check sum around the data.
        if (length > size - at - 12) return false;
        // Bytes after the end chunk are not examined, so trailing data does not refuse a file.
        if (memcmp(bytes + at + 4, "IEND", 4) == 0) return true;
        // A first chunk with 13 data bytes moves the position from 8 to 33.
        at += 12 + length;
    }
    return true;  // a file that ends between chunks: the decoder says what it lacks
}

}  // namespace

// Chooses the decoder by the leading bytes, not by a file name: JPEG goes to libjpeg and the rest
// to stb_image. The image is emptied first and filled only by KeepPixels at the end, so after a
// failure it holds no pixels and reason says why.
bool DecodeTextureImage(const unsigned char* bytes, size_t size, TextureImage* image,
                        std::string* reason, unsigned long long max_pixels) {
    *image = TextureImage{};
    // stb_image takes the length as an int, so a larger size could not be passed on.
    if (size == 0 || size > static_cast<size_t>(INT32_MAX)) {
        *reason = size == 0 ? "the file is empty" : "the file is too large";
        return false;
    }
    if (strcmp(EmbeddableImageType(bytes, size), "image/jpeg") == 0) {
        return DecodeJpeg(bytes, size, image, reason, max_pixels);
    }
    if (strcmp(EmbeddableImageType(bytes, size), "image/png") == 0 && !PngChunksFit(bytes, size)) {
        *reason = "the image cannot be decoded (a chunk runs past the end of the file)";
        return false;
    }
    const int length = static_cast<int>(size);
    int width = 0, height = 0, channels = 0;
    // Reads just the header, so that the size limits can refuse an image before its pixels are
    // decoded.
    if (!stbi_info_from_memory(bytes, length, &width, &height, &channels)) {
        const char* why = stbi_failure_reason();
        *reason = std::string("not an image that can be decoded (") + (why ? why : "unknown") + ")";
        return false;
    }
    if (!SizeAllowed(width, height, max_pixels, reason)) return false;
    // The 4 asks for RGBA whatever the file holds; channels still receives the file's own number.
    unsigned char* pixels = stbi_load_from_memory(bytes, length, &width, &height, &channels, 4);
    if (!pixels) {
        const char* why = stbi_failure_reason();
        *reason = std::string("the image cannot be decoded (") + (why ? why : "unknown") + ")";
        return false;
    }
    // The decoder's own size is checked again: a header can claim another than the data has.
    if (!TextureSizeAllowed(width, height, reason)) {
        // KeepPixels is not reached on this path, so the buffer has to be released here.
        stbi_image_free(pixels);
        return false;
    }
    return KeepPixels(pixels, width, height, stbi_image_free, image, reason);
}

// The size is tested before any byte is read, so a short or empty input gives the empty string. So
// do TGA and BMP, which DecodeTextureImage then leaves to stb_image to recognise.
const char* EmbeddableImageType(const unsigned char* bytes, size_t size) {
    static const unsigned char png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (size >= 8 && memcmp(bytes, png, 8) == 0) return "image/png";
    if (size >= 3 && bytes[0] == 0xff && bytes[1] == 0xd8 && bytes[2] == 0xff) return "image/jpeg";
    return "";
}

// The sRGB curve has a straight piece near black and a power above it: byte 10 is 0.0392 and is
// divided to about 0.0030, while byte 11 is 0.0431 and takes the power. Byte 255 gives 1.
double SrgbToLinear(unsigned char value) {
    const double c = value / 255.0;
    return c <= 0.04045 ? c / 12.92 : pow((c + 0.055) / 1.055, 2.4);
}

// Maps an index on the endlessly continued image to a real one from 0 to size - 1, negative
// indices included. The size must be positive, since it is a divisor.
long long WrapTexelIndex(long long index, long long size, TextureWrap wrap) {
    switch (wrap) {
        case TEXTURE_CLAMP:
            return index < 0 ? 0 : (index >= size ? size - 1 : index);
        case TEXTURE_MIRROR: {
            // The pattern repeats after an image and its reflection. With size 4, index 5 leaves r
            // = 5 and gives 2, and index -1 leaves r = 7 and gives 0.
            const long long r = index - FloorDiv(index, 2 * size) * 2 * size;
            return r < size ? r : 2 * size - 1 - r;
        }
        case TEXTURE_REPEAT:
        default:
            // With size 4, index -1 lies in tile -1 and gives 3, the last texel.
            return index - FloorDiv(index, size) * size;
    }
}

// Stores running sums for each row, so that the sum over any run of texels takes two lookups. Only
// the three colour channels are used; alpha is skipped.
bool TextureMeans::Build(const unsigned char* rgba, int width, int height) {
    static const LinearTable table;
    width_ = width;
    height_ = height;
    // One entry more than the width: entry 0 is the empty sum, and entry x + 1 includes texel x.
    const size_t stride = 3 * (static_cast<size_t>(width) + 1);
    try {
        prefix_.assign(stride * static_cast<size_t>(height), 0);
    } catch (const std::bad_alloc&) {
        // With the size back at 0, Mean returns black instead of reading sums that were not made.
        width_ = height_ = 0;
        return false;
    }
    for (int y = 0; y < height; ++y) {
        uint32_t* row = &prefix_[stride * static_cast<size_t>(y)];
        const unsigned char* in = rgba + 4 * static_cast<size_t>(y) * width;
        for (int x = 0; x < width; ++x) {
            for (int k = 0; k < 3; ++k) {
                // Linear values 5, 7 and 2 are stored as 0, 5, 12 and 14.
                row[3 * (x + 1) + k] = row[3 * x + k] + table.value[in[4 * x + k]];
            }
        }
    }
    return true;
}

// Sums the first n texels of the endlessly wrapped row. A negative n gives minus the sum of the -n
// texels left of zero, so the prefix at b less the prefix at a is the sum from a up to b wherever
// the two lie. The row must already be wrapped.
long long TextureMeans::RowPrefix(int row, int channel, long long n, TextureWrap wrap) const {
    const uint32_t* p = &prefix_[3 * (static_cast<size_t>(width_) + 1) * static_cast<size_t>(row)];
    const long long w = width_;
    auto at = [&](long long i) { return static_cast<long long>(p[3 * i + channel]); };
    const long long total = at(w);
    switch (wrap) {
        case TEXTURE_CLAMP:
            // Left of the image each texel repeats the first one, whose value is at(1): n = -3
            // gives minus three times it.
            if (n <= 0) return n * at(1);
            if (n <= w) return at(n);
            // The last texel's value, total - at(w - 1), is repeated for each position beyond the
            // image.
            return total + (n - w) * (total - at(w - 1));
        case TEXTURE_MIRROR: {
            const long long q = FloorDiv(n, 2 * w);
            const long long r = n - q * 2 * w;
            // In the reflected half the texels are added from the right end backwards. For 5, 7, 2
            // and n = 4 this is 14 + (14 - 12) = 16, the row plus its last texel again.
            const long long part = r <= w ? at(r) : total + (total - at(2 * w - r));
            return q * 2 * total + part;
        }
        case TEXTURE_REPEAT:
        default: {
            // For the same row, n = -1 gives q = -1 and -14 + 12 = -2, minus the texel just left
            // of the image.
            const long long q = FloorDiv(n, w);
            return q * total + at(n - q * w);
        }
    }
}

// Recovers one texel as the difference of neighbouring sums, so the linear values need no second
// array. The column is wrapped here; the row must be wrapped by the caller.
long long TextureMeans::Texel(int row, long long column, int channel, TextureWrap wrap) const {
    const long long x = WrapTexelIndex(column, width_, wrap);
    const uint32_t* p = &prefix_[3 * (static_cast<size_t>(width_) + 1) * static_cast<size_t>(row)];
    return static_cast<long long>(p[3 * (x + 1) + channel]) - p[3 * x + channel];
}

// Averages the linear colour over a polygon in texture coordinates, weighting each texel by the
// area covered. It cuts the polygon into texel rows, takes the fully covered columns of each from
// the running sums and clips the rest cell by cell. The polygon must be convex; unusable input
// leaves black.
void TextureMeans::Mean(const double (*polygon)[2], int corner_count, TextureWrap wrap_u,
                        TextureWrap wrap_v, double out[3]) const {
    out[0] = out[1] = out[2] = 0.0;
    if (width_ <= 0 || height_ <= 0 || corner_count < 1 || corner_count > 4) return;
    Point poly[4];
    bool finite = true;
    for (int i = 0; i < corner_count; ++i) {
        poly[i] = {polygon[i][0] * width_, polygon[i][1] * height_};
        finite = finite && std::isfinite(poly[i].x) && std::isfinite(poly[i].y);
    }
    // An infinite or NaN position has no texel, and converting it to an integer below would be
    // undefined.
    if (!finite) return;
    double xmin = poly[0].x, xmax = poly[0].x, ymin = poly[0].y, ymax = poly[0].y;
    for (int i = 1; i < corner_count; ++i) {
        xmin = std::min(xmin, poly[i].x);
        xmax = std::max(xmax, poly[i].x);
        ymin = std::min(ymin, poly[i].y);
        ymax = std::max(ymax, poly[i].y);
    }
    const bool too_wide = xmax - xmin > MAX_REGION_SPAN || ymax - ymin > MAX_REGION_SPAN;
    // Up to 1e15 a double still holds whole texels exactly and converts to long long. Testing the
    // first corner is enough, because the span test keeps the others within 65536 texels of it.
    if (too_wide || std::fabs(poly[0].x) > 1e15 || std::fabs(poly[0].y) > 1e15) {
        for (int y = 0; y < height_; ++y) {
            for (int k = 0; k < 3; ++k)
                out[k] += static_cast<double>(RowPrefix(y, k, width_, wrap_u));
        }
        // The row totals cover width times height texels, so this yields the mean and removes the
        // integer unit in one division.
        for (int k = 0; k < 3; ++k) out[k] /= LINEAR_UNIT * width_ * static_cast<double>(height_);
        return;
    }
    // A point, a line or a polygon folded flat has no area to weight by, so it takes the texel
    // under its first corner.
    if (!(Area(poly, corner_count) > 0.0)) {
        const long long row =
            WrapTexelIndex(static_cast<long long>(std::floor(poly[0].y)), height_, wrap_v);
        const long long column = static_cast<long long>(std::floor(poly[0].x));
        for (int k = 0; k < 3; ++k) {
            out[k] =
                static_cast<double>(Texel(static_cast<int>(row), column, k, wrap_u)) / LINEAR_UNIT;
        }
        return;
    }
    double sum[3] = {0.0, 0.0, 0.0};
    double weight = 0.0;
    // A clip adds at most one corner to a convex polygon, so four become at most 5, 6, 7 and 8 in
    // these arrays.
    Point strip_low[8], strip[8], column_low[12], cell[16];
    // The rows run from the floor up to, but not including, the ceiling: y from 1.2 to 3.5 visits
    // rows 1, 2 and 3.
    const long long first_row = static_cast<long long>(std::floor(ymin));
    const long long end_row = static_cast<long long>(std::ceil(ymax));
    for (long long r = first_row; r < end_row; ++r) {
        int n1 = 0, n2 = 0;
        Clip(poly, corner_count, 1, static_cast<double>(r), true, strip_low, &n1);
        Clip(strip_low, n1, 1, static_cast<double>(r + 1), false, strip, &n2);
        if (n2 < 3) continue;
        double y0 = strip[0].y, y1 = strip[0].y, sx0 = strip[0].x, sx1 = strip[0].x;
        for (int i = 1; i < n2; ++i) {
            y0 = std::min(y0, strip[i].y);
            y1 = std::max(y1, strip[i].y);
            sx0 = std::min(sx0, strip[i].x);
            sx1 = std::max(sx1, strip[i].x);
        }
        // A strip that only touches the row's border has no height and adds nothing.
        if (!(y1 > y0)) continue;
        // The region's left and right edges inside a convex polygon are furthest in at its
        // top or bottom: the columns between those hold the region over its whole height.
        double l0 = INFINITY, r0 = -INFINITY, l1 = INFINITY, r1 = -INFINITY;
        for (int i = 0; i < n2; ++i) {
            // Exact comparison works because y0 and y1 were copied from these same points.
            if (strip[i].y == y0) {
                l0 = std::min(l0, strip[i].x);
                r0 = std::max(r0, strip[i].x);
            }
            if (strip[i].y == y1) {
                l1 = std::min(l1, strip[i].x);
                r1 = std::max(r1, strip[i].x);
            }
        }
        // Only the lookup uses the wrapped row; the geometry stays in unwrapped coordinates, so a
        // region may run across the image's edges.
        const int row = static_cast<int>(WrapTexelIndex(r, height_, wrap_v));
        const long long first_column = static_cast<long long>(std::floor(sx0));
        const long long end_column = static_cast<long long>(std::ceil(sx1));
        // A full column must lie inside at both top and bottom, so the inner edges are rounded
        // inwards: left edges 1.3 and 2.1 with right edges 5.9 and 6.8 give columns 3 and 4.
        long long full_begin = static_cast<long long>(std::ceil(std::max(l0, l1)));
        long long full_end = static_cast<long long>(std::floor(std::min(r0, r1)));
        // Without a full column the run is made empty, and the walk below clips each column.
        if (full_begin >= full_end) full_begin = full_end = end_column;
        if (full_begin < full_end) {
            const double h = y1 - y0;
            for (int k = 0; k < 3; ++k) {
                // Each texel in the run is covered over its whole width and the height h, so its
                // share is h and the run costs two lookups a channel.
                sum[k] += h * static_cast<double>(RowPrefix(row, k, full_end, wrap_u) -
                                                  RowPrefix(row, k, full_begin, wrap_u));
            }
            weight += h * static_cast<double>(full_end - full_begin);
        }
        for (long long j = first_column; j < end_column; ++j) {
            if (j == full_begin && full_begin < full_end) {
                // Steps over the columns already summed; the loop's own increment then lands on
                // full_end. Counting them again would give them double weight.
                j = full_end - 1;
                continue;
            }
            int n3 = 0, n4 = 0;
            Clip(strip, n2, 0, static_cast<double>(j), true, column_low, &n3);
            Clip(column_low, n3, 0, static_cast<double>(j + 1), false, cell, &n4);
            if (n4 < 3) continue;
            const double a = Area(cell, n4);
            if (!(a > 0.0)) continue;
            for (int k = 0; k < 3; ++k) sum[k] += a * static_cast<double>(Texel(row, j, k, wrap_u));
            weight += a;
        }
    }
    // A sliver can have an area above 0 while its clipped pieces all round to none. Dividing by
    // that weight would fail, so the first corner's texel is used again.
    if (!(weight > 0.0)) {
        const long long row =
            WrapTexelIndex(static_cast<long long>(std::floor(poly[0].y)), height_, wrap_v);
        for (int k = 0; k < 3; ++k) {
            out[k] = static_cast<double>(Texel(static_cast<int>(row),
                                               static_cast<long long>(std::floor(poly[0].x)), k,
                                               wrap_u)) /
                     LINEAR_UNIT;
        }
        return;
    }
    // Dividing by the area actually gathered, not by the polygon's own, keeps rounding in the
    // clips from brightening or darkening the result.
    for (int k = 0; k < 3; ++k) out[k] = sum[k] / weight / LINEAR_UNIT;
}

// Averages the part of a triangle that belongs to corner c: the quadrilateral through the corner,
// the middles of its two edges and the centroid. It is a third of the triangle's area, and the
// three parts together cover the triangle. The corner number must be 0, 1 or 2.
void TextureMeans::CornerMean(const double uv[3][2], int c, TextureWrap wrap_u, TextureWrap wrap_v,
                              double out[3]) const {
    const double* a = uv[c];
    // The other two corners follow in cyclic order: for c = 2 they are 0 and 1.
    const double* b = uv[(c + 1) % 3];
    const double* d = uv[(c + 2) % 3];
    const double quad[4][2] = {
        {a[0], a[1]},
        {(a[0] + b[0]) / 2.0, (a[1] + b[1]) / 2.0},
        {(a[0] + b[0] + d[0]) / 3.0, (a[1] + b[1] + d[1]) / 3.0},
        {(a[0] + d[0]) / 2.0, (a[1] + d[1]) / 2.0},
    };
    Mean(quad, 4, wrap_u, wrap_v, out);
}
