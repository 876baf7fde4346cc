// hdr/hdr_image.cpp: loading the light probe and looking up the radiance from a direction.
#include "hdr/hdr_image.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/math_constants.h"
#include "hdr/exr_reader.h"
#include "hdr/latlong_map.h"
#include "hdr/rgbe.h"

namespace {

// Halves a position on the doubled pixel grid, 0 to 2 x size, into a pixel index. Positions
// outside, which only directions that are not unit vectors give, are held at the edge; NaN
// goes to the first pixel.
int PixelIndex(double doubled, int size) {
    if (!(doubled >= 0.0)) return 0;
    if (doubled >= 2.0 * size) return size - 1;
    return static_cast<int>(doubled) / 2;
}

}  // namespace

namespace {

// A latlong map is twice as wide as high, and read as an angular map it gives a plainly wrong
// light without any error, so the user is told what the shape suggests.
void NoteLayout(int width, int height, int layout) {
    if (layout == PROBE_ANGULAR && static_cast<long long>(width) == 2LL * height) {
        printf(
            " Note: this probe is twice as wide as high; if it is a latitude-longitude map, add "
            "--probe-layout latlong.\n");
    }
}

// Whether the file begins with the OpenEXR magic number. Any other file is left where it was,
// at its first byte, for the RGBE reader; a first byte that cannot start the magic number is
// pushed back rather than sought, so that probes read from a pipe still reach that reader.
bool StartsWithExrMagic(FILE* file) {
    const int first = getc(file);
    if (first != EXR_MAGIC[0]) {
        if (first != EOF) ungetc(first, file);
        return false;
    }
    unsigned char bytes[4] = {static_cast<unsigned char>(first), 0, 0, 0};
    const size_t got = fread(bytes + 1, 1, 3, file);
    if (HasExrMagic(bytes, got + 1)) return true;
    fseek(file, 0, SEEK_SET);
    return false;
}

// The zeroed pixels of a width x height probe, or null after saying memory ran out. Both readers
// print the size and the layout note only once the pixels are there.
float* AllocatePixels(int width, int height, int layout) {
    float* pixels = static_cast<float*>(
        calloc(static_cast<size_t>(width) * static_cast<size_t>(height) * 3, sizeof(float)));
    if (!pixels) {
        printf(" Not enough memory to load hdr file!\n\n");
        return nullptr;
    }
    printf(" HDR Image size: %d x %d\n", width, height);
    NoteLayout(width, height, layout);
    return pixels;
}

HdrLoadResult KeepImage(HdrImage* image, float* pixels, int width, int height, int layout) {
    printf(" HDR Image loaded successfully");
    image->width = width;
    image->height = height;
    image->pixels = pixels;
    image->layout = layout;
    return HDR_LOADED;
}

HdrLoadResult ReadExrImage(const char* path, HdrImage* image, int layout) {
    ExrSource* source = nullptr;
    int width = 0;
    int height = 0;
    std::string reason;
    // The most pixels whose channel values an int counts and indexes, as for RGBE files.
    if (OpenExrFile(path, INT_MAX / 3, &source, &width, &height, &reason) != 0) {
        printf(" Error reading OpenEXR file %s: %s\n", path, reason.c_str());
        return HDR_UNREADABLE;
    }
    float* pixels = AllocatePixels(width, height, layout);
    if (!pixels) {
        CloseExr(source);
        return HDR_OUT_OF_MEMORY;
    }
    int invalid = 0;
    const int read = ReadExrPixels(source, pixels, &invalid, &reason);
    CloseExr(source);
    if (read != 0) {
        printf(" Error reading OpenEXR file %s: %s\n", path, reason.c_str());
        free(pixels);
        return HDR_UNREADABLE;
    }
    if (invalid != 0) {
        printf(" Warning: %d NaN, infinite or negative channel values read as 0.\n", invalid);
    }
    return KeepImage(image, pixels, width, height, layout);
}

}  // namespace

HdrLoadResult ReadHdrImage(const char* path, HdrImage* image, int layout) {
    printf("\n Loading HDR Image: %s\n", path);
    FILE* file = fopen(path, "rb");
    if (!file) {
        printf(" Error opening HDR file: %s\n", path);
        return HDR_UNREADABLE;
    }
    if (StartsWithExrMagic(file)) {
        fclose(file);
        return ReadExrImage(path, image, layout);
    }
    int width = 0;
    int height = 0;
    // The header check also rejects empty and oversized images, so the size below is sound.
    if (ParseRgbeHeader(file, &width, &height, nullptr) != 0) {
        fclose(file);
        return HDR_UNREADABLE;
    }
    float* pixels = AllocatePixels(width, height, layout);
    if (!pixels) {
        fclose(file);
        return HDR_OUT_OF_MEMORY;
    }
    if (ReadRleRgbePixels(file, pixels, width, height) != 0) {
        free(pixels);
        fclose(file);
        return HDR_UNREADABLE;
    }
    fclose(file);
    return KeepImage(image, pixels, width, height, layout);
}

ShRgb LookupRadiance(const HdrImage* image, const double direction[3], float scale) {
    if (image->layout == PROBE_LATLONG) return LookupLatlongRadiance(image, direction, scale);
    const int w = image->width;
    const int h = image->height;
    const double dx = direction[0];
    const double dy = direction[1];
    const double dz = direction[2];
    const double s = std::sqrt(dx * dx + dz * dz);
    int column;
    int row;
    if (s == 0.0) {
        // Straight along the y axis the angular map has no azimuth: +y is the centre and -y the
        // whole rim, of which the bottom pixel is taken.
        column = w / 2;
        row = dy < 0.0 ? h - 1 : h / 2;
    } else {
        // Clamped only so that a direction longer than a unit vector still has an angle.
        const double cos_angle = std::min(1.0, std::max(-1.0, dy));
        const double q = INV_PI * std::acos(cos_angle) / s;
        column = PixelIndex(w * (1.0 + q * dx), w);
        row = PixelIndex(h * (1.0 - q * dz), h);
    }
    const float* pixel = image->pixels + (static_cast<size_t>(row) * w + column) * 3;
    return ShRgb{scale * pixel[0], scale * pixel[1], scale * pixel[2]};
}
