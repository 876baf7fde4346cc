// tools/exr_writer.h: writes OpenEXR images through the OpenEXR library, for fixtures and seeds.
#pragma once
#include <string>

struct ExrWriteOptions {
    // One channel per name. R, G and B take the pixel's channels, Y takes red, A is 1 and any
    // other name takes red as well.
    std::string channels = "RGB";
    bool half = false;    // 16-bit half channels instead of 32-bit floats
    bool tiled = false;   // 4 x 4 tiles instead of scanlines
    int compression = 0;  // an Imf::Compression value; 0 is none
    int min_x = 0;        // the data window's top-left corner
    int min_y = 0;
};

// Writes width x height float RGB pixels, row 0 the top. Returns 0, or -1 on failure.
int WriteExrFile(const char* path, const float* pixels, int width, int height,
                 const ExrWriteOptions& options = ExrWriteOptions());

// A scanline file whose header names a width x height RGB data window but that holds no pixel
// data: for images too large to write.
int WriteExrHeaderOnly(const char* path, int width, int height);
