// hdr/rgbe.cpp: reader for Radiance RGBE (.hdr) images, run-length encoded or flat.
#include "hdr/rgbe.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Header lines are read in pieces of at most 127 characters; a longer line is seen as several.
const int HEADER_LINE_SIZE = 128;
const char FORMAT_LINE[] = "FORMAT=32-bit_rle_rgbe\n";
// Run-length encoded scanlines state their width in 15 bits and are only written from 8 pixels.
const int MIN_RLE_WIDTH = 8;
const int MAX_RLE_WIDTH = 0x7FFF;
// Flat pixels are read in blocks of this many.
const int FLAT_BLOCK_PIXELS = 4096;

int ReadError() {
    perror("RGBE read error");
    return -1;
}

int FormatError(const char* detail) {
    fprintf(stderr, "RGBE bad file format: %s\n", detail);
    return -1;
}

// One piece of a header line (see HEADER_LINE_SIZE); false at end of file or a read error.
bool ReadHeaderLine(FILE* file, char* line) {
    return fgets(line, HEADER_LINE_SIZE, file) != nullptr;
}

bool EndsLine(const char* line) {
    size_t length = strlen(line);
    return length > 0 && line[length - 1] == '\n';
}

// GAMMA and EXPOSURE lines fill the optional info record; every other line is skipped.
void ReadHeaderVariable(const char* line, RgbeHeaderInfo* info) {
    if (!info) return;
    float value = 0.0f;
    if (sscanf(line, "GAMMA=%g", &value) == 1) {
        info->gamma = value;
        info->flags |= RGBE_VALID_GAMMA;
    } else if (sscanf(line, "EXPOSURE=%g", &value) == 1) {
        info->exposure = value;
        info->flags |= RGBE_VALID_EXPOSURE;
    }
}

void SkipBlanks(const char** p) {
    while (isspace(static_cast<unsigned char>(**p))) ++*p;
}

// A decimal integer as scanf's %d takes it (leading white space, optional sign, digits), but
// saturating instead of overflowing, so an absurd size is caught by the range check.
bool ParseInteger(const char** p, long long* value) {
    SkipBlanks(p);
    bool negative = false;
    if (**p == '+' || **p == '-') {
        negative = **p == '-';
        ++*p;
    }
    if (!isdigit(static_cast<unsigned char>(**p))) return false;
    long long magnitude = 0;
    const long long limit = static_cast<long long>(INT_MAX) + 1;
    while (isdigit(static_cast<unsigned char>(**p))) {
        if (magnitude < limit) magnitude = magnitude * 10 + (**p - '0');
        ++*p;
    }
    *value = negative ? -magnitude : magnitude;
    return true;
}

// Matches "-Y %d +X %d" with scanf's rules: a blank matches any run of white space, every other
// character itself. Only top-to-bottom, left-to-right images are accepted.
bool ParseResolution(const char* line, long long* height, long long* width) {
    const char* p = line;
    if (p[0] != '-' || p[1] != 'Y') return false;
    p += 2;
    if (!ParseInteger(&p, height)) return false;
    SkipBlanks(&p);
    if (p[0] != '+' || p[1] != 'X') return false;
    p += 2;
    return ParseInteger(&p, width);
}

// The pixel buffer holds width x height x 3 floats, indexed with signed 32-bit counts.
bool SizeFits(long long width, long long height) {
    if (width <= 0 || height <= 0) return false;
    return width * height <= INT_MAX / 3;
}

bool IsRleScanlineStart(const unsigned char bytes[4]) {
    return bytes[0] == 2 && bytes[1] == 2 && (bytes[2] & 0x80) == 0;
}

// Fills one plane of width bytes from (count, value) packets. A packet never continues into
// the next plane.
int ReadRlePlane(FILE* file, unsigned char* plane, int width) {
    int filled = 0;
    while (filled < width) {
        unsigned char packet[2];
        if (fread(packet, 1, 2, file) != 2) return ReadError();
        int count = packet[0];
        const int free_bytes = width - filled;
        if (count > 128) {
            count -= 128;
            if (count > free_bytes) return FormatError("bad scanline data");
            memset(plane + filled, packet[1], static_cast<size_t>(count));
            filled += count;
        } else {
            if (count == 0 || count > free_bytes) return FormatError("bad scanline data");
            plane[filled++] = packet[1];
            const size_t rest = static_cast<size_t>(count - 1);
            if (rest > 0 && fread(plane + filled, 1, rest, file) != rest) return ReadError();
            filled += count - 1;
        }
    }
    return 0;
}

}  // namespace

int ParseRgbeHeader(FILE* file, int* width, int* height, RgbeHeaderInfo* info) {
    char line[HEADER_LINE_SIZE];
    if (info) {
        info->flags = 0;
        info->program_type[0] = '\0';
        info->gamma = 1.0f;
        info->exposure = 1.0f;
    }
    if (!ReadHeaderLine(file, line)) return ReadError();
    if (line[0] != '#' || line[1] != '?') return FormatError("bad initial token");
    if (info) {
        info->flags |= RGBE_VALID_PROGRAMTYPE;
        int i = 0;
        while (i < 15) {
            const char c = line[2 + i];
            if (c == '\0' || isspace(static_cast<unsigned char>(c))) break;
            info->program_type[i++] = c;
        }
        info->program_type[i] = '\0';
    }

    // Up to the format line, every piece counts as a line of its own, so the empty line that
    // ends a header is never accepted before the format is known.
    for (;;) {
        if (!ReadHeaderLine(file, line)) return ReadError();
        if (line[0] == '\n' || line[0] == '\0') return FormatError("no FORMAT specifier found");
        if (strcmp(line, FORMAT_LINE) == 0) break;
        ReadHeaderVariable(line, info);
    }

    // The rest of the header runs to the empty line; the resolution line follows it. Here a
    // newline is an empty line only where a line starts, not as the tail of a long line.
    bool line_start = true;
    for (;;) {
        if (!ReadHeaderLine(file, line)) return ReadError();
        if (line_start && line[0] == '\n') break;
        if (line_start) ReadHeaderVariable(line, info);
        line_start = EndsLine(line);
    }

    if (!ReadHeaderLine(file, line)) return ReadError();
    // Pixel data begin after the resolution line's newline, however long the line is.
    if (!EndsLine(line)) {
        int c;
        do {
            c = getc(file);
        } while (c != '\n' && c != EOF);
    }
    long long rows = 0;
    long long columns = 0;
    if (!ParseResolution(line, &rows, &columns)) return FormatError("missing image size specifier");
    if (!SizeFits(columns, rows)) return FormatError("image size out of range");
    *height = static_cast<int>(rows);
    *width = static_cast<int>(columns);
    return 0;
}

int ReadRleRgbePixels(FILE* file, float* pixels, int width, int scanline_count) {
    if (width <= 0 || scanline_count <= 0) return 0;
    if (static_cast<long long>(width) * scanline_count > INT_MAX / 3) {
        return FormatError("image size out of range");
    }
    if (width < MIN_RLE_WIDTH || width > MAX_RLE_WIDTH) {
        return ReadFlatRgbePixels(file, pixels, width * scanline_count);
    }
    unsigned char* scanline = nullptr;
    for (int row = 0; row < scanline_count; ++row) {
        float* out = pixels + static_cast<size_t>(row) * width * 3;
        unsigned char start[4];
        if (fread(start, 1, 4, file) != 4) {
            free(scanline);
            return ReadError();
        }
        if (!IsRleScanlineStart(start)) {
            // Not a run-length scanline: the data are flat from here on, and these four bytes
            // are already this scanline's first pixel.
            RgbePixelToFloat(start, &out[0], &out[1], &out[2]);
            free(scanline);
            return ReadFlatRgbePixels(file, out + 3, width * (scanline_count - row) - 1);
        }
        if ((start[2] << 8 | start[3]) != width) {
            free(scanline);
            return FormatError("wrong scanline width");
        }
        if (!scanline) {
            scanline = static_cast<unsigned char*>(malloc(static_cast<size_t>(width) * 4));
            if (!scanline) {
                fprintf(stderr, "RGBE error: %s\n", "unable to allocate buffer space");
                return -1;
            }
        }
        for (int plane = 0; plane < 4; ++plane) {
            if (ReadRlePlane(file, scanline + plane * width, width) != 0) {
                free(scanline);
                return -1;
            }
        }
        for (int i = 0; i < width; ++i) {
            const unsigned char rgbe[4] = {scanline[i], scanline[width + i], scanline[2 * width + i],
                                           scanline[3 * width + i]};
            RgbePixelToFloat(rgbe, &out[3 * i], &out[3 * i + 1], &out[3 * i + 2]);
        }
    }
    free(scanline);
    return 0;
}

int ReadFlatRgbePixels(FILE* file, float* pixels, int pixel_count) {
    unsigned char block[FLAT_BLOCK_PIXELS * 4];
    int done = 0;
    while (done < pixel_count) {
        const int wanted = pixel_count - done < FLAT_BLOCK_PIXELS ? pixel_count - done
                                                                  : FLAT_BLOCK_PIXELS;
        const size_t got = fread(block, 4, static_cast<size_t>(wanted), file);
        for (size_t i = 0; i < got; ++i, ++done) {
            float* out = pixels + static_cast<size_t>(done) * 3;
            RgbePixelToFloat(block + 4 * i, &out[0], &out[1], &out[2]);
        }
        if (got != static_cast<size_t>(wanted)) return ReadError();
    }
    return 0;
}

void RgbePixelToFloat(const unsigned char rgbe[4], float* r, float* g, float* b) {
    if (rgbe[3] == 0) {
        *r = *g = *b = 0.0f;
        return;
    }
    // 2^(E - 128) / 256: a power of two, so every product below is exact.
    const double f = std::ldexp(1.0, rgbe[3] - 136);
    *r = static_cast<float>(rgbe[0] * f);
    *g = static_cast<float>(rgbe[1] * f);
    *b = static_cast<float>(rgbe[2] * f);
}
