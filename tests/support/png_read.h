// tests/support/png_read.h: PNG files read back through libpng, as stored.
#pragma once
#include <string>
#include <vector>

struct PngImage {
    int width = 0;
    int height = 0;
    int bit_depth = 0;     // from the header, before any conversion
    int colour_type = -1;  // from the header: 2 is RGB
    std::vector<unsigned char> rgb;  // red, green, blue per pixel, top row first
    // Red, green and blue of the pixel at column x, row y counted from the top.
    void Pixel(int x, int y, int out[3]) const;
};

// False when the file cannot be read or is no PNG.
bool ReadPng(const std::string& path, PngImage* image);
