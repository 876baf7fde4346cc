/*
 * Decodes a PNG to 8-bit RGB through libpng's simplified API, and takes bit depth and colour type
 * from the raw header because the conversion would hide them.
 */
#include "support/png_read.h"

#include <png.h>

#include <cstdio>
#include <cstring>

void PngImage::Pixel(int x, int y, int out[3]) const {
    const size_t at = 3 * (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x));
    for (int k = 0; k < 3; ++k) out[k] = rgb[at + static_cast<size_t>(k)];
}

bool ReadPng(const std::string& path, PngImage* image) {
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) return false;
    // Signature (8), IHDR length and type (8), width, height, bit depth, colour type.
    unsigned char header[26];
    const bool header_read = fread(header, 1, sizeof header, file) == sizeof header;
    // libpng must see the signature again, so the stream goes back to the start.
    rewind(file);
    png_image reader;
    memset(&reader, 0, sizeof reader);
    reader.version = PNG_IMAGE_VERSION;
    if (!header_read || !png_image_begin_read_from_stdio(&reader, file)) {
        fclose(file);
        return false;
    }
    image->width = static_cast<int>(reader.width);
    image->height = static_cast<int>(reader.height);
    // The offsets are 8 + 4 + 4 + 4 + 4 = 24 for the depth and 25 for the colour type.
    image->bit_depth = header[24];
    image->colour_type = header[25];
    reader.format = PNG_FORMAT_RGB;
    image->rgb.assign(PNG_IMAGE_SIZE(reader), 0);
    const bool ok = png_image_finish_read(&reader, nullptr, image->rgb.data(), 0, nullptr) != 0;
    fclose(file);
    return ok;
}
