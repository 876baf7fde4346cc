// tools/rgbe_writer.cpp: writes Radiance RGBE images, run-length encoded or flat.
#include "rgbe_writer.h"

#include <cmath>
#include <cstdio>
#include <vector>

namespace {

// Runs shorter than this are cheaper as part of a literal.
const int MIN_RUN = 4;
const int MAX_RUN = 127;
const int MAX_LITERAL = 128;

// Appends one plane of bytes as (count, value) packets: runs of 4 to 127 equal bytes as
// (128 + length, value), everything else as literals of at most 128 bytes.
void EncodePlane(const unsigned char* data, int size, std::vector<unsigned char>* out) {
    int i = 0;
    while (i < size) {
        // Find the next run long enough to be worth a run packet.
        int run_start = i;
        int run_length = 0;
        while (run_start < size) {
            run_length = 1;
            while (run_start + run_length < size && run_length < MAX_RUN &&
                   data[run_start + run_length] == data[run_start]) {
                ++run_length;
            }
            if (run_length >= MIN_RUN) break;
            run_start += run_length;
        }
        // Everything before it goes out as literals.
        while (i < run_start) {
            int length = run_start - i;
            if (length > MAX_LITERAL) length = MAX_LITERAL;
            out->push_back(static_cast<unsigned char>(length));
            out->insert(out->end(), data + i, data + i + length);
            i += length;
        }
        if (run_start < size) {
            out->push_back(static_cast<unsigned char>(128 + run_length));
            out->push_back(data[run_start]);
            i = run_start + run_length;
        }
    }
}

// Truncates a scaled channel to its 8-bit mantissa; rounding in the scaling must not reach 256.
unsigned char Mantissa(double scaled) {
    return scaled >= 255.0 ? 255 : static_cast<unsigned char>(scaled);
}

}  // namespace

void FloatToRgbePixel(float r, float g, float b, unsigned char rgbe[4]) {
    // Negative and NaN channels carry no light.
    const double red = r > 0.0f ? r : 0.0;
    const double green = g > 0.0f ? g : 0.0;
    const double blue = b > 0.0f ? b : 0.0;
    double largest = red > green ? red : green;
    if (blue > largest) largest = blue;
    if (largest < 1e-32) {
        rgbe[0] = rgbe[1] = rgbe[2] = rgbe[3] = 0;
        return;
    }
    int exponent = 0;
    const double mantissa = std::frexp(largest, &exponent);  // largest = mantissa x 2^exponent
    if (exponent > 127) {
        // Beyond what the shared exponent can hold: the brightest value it can.
        rgbe[0] = rgbe[1] = rgbe[2] = 255;
        rgbe[3] = 255;
        return;
    }
    const double factor = mantissa * 256.0 / largest;
    rgbe[0] = Mantissa(red * factor);
    rgbe[1] = Mantissa(green * factor);
    rgbe[2] = Mantissa(blue * factor);
    rgbe[3] = static_cast<unsigned char>(exponent + 128);
}

int WriteRgbeFile(const char* path, const float* pixels, int width, int height, bool rle) {
    if (width <= 0 || height <= 0) return -1;
    FILE* file = fopen(path, "wb");
    if (!file) return -1;
    bool ok = fprintf(file, "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y %d +X %d\n", height, width) > 0;
    const bool encode = rle && width >= 8 && width <= 0x7FFF;
    std::vector<unsigned char> planes(static_cast<size_t>(width) * 4);
    std::vector<unsigned char> bytes;
    for (int row = 0; ok && row < height; ++row) {
        bytes.clear();
        const float* in = pixels + static_cast<size_t>(row) * width * 3;
        for (int i = 0; i < width; ++i) {
            unsigned char rgbe[4];
            FloatToRgbePixel(in[3 * i], in[3 * i + 1], in[3 * i + 2], rgbe);
            if (encode) {
                for (int c = 0; c < 4; ++c) planes[static_cast<size_t>(c) * width + i] = rgbe[c];
            } else {
                bytes.insert(bytes.end(), rgbe, rgbe + 4);
            }
        }
        if (encode) {
            const unsigned char start[4] = {2, 2, static_cast<unsigned char>(width >> 8),
                                            static_cast<unsigned char>(width & 0xFF)};
            bytes.insert(bytes.end(), start, start + 4);
            for (int c = 0; c < 4; ++c) EncodePlane(&planes[static_cast<size_t>(c) * width], width, &bytes);
        }
        ok = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    }
    if (fclose(file) != 0) ok = false;
    return ok ? 0 : -1;
}
