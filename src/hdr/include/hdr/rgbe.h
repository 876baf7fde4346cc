// hdr/rgbe.h: reader for Radiance RGBE (.hdr) images, run-length encoded or flat.
//
// Every function reports its own failures on standard error and returns 0 for success and -1
// for failure. None closes the file or ends the process.
#pragma once
#include <cstdio>

struct RgbeHeaderInfo {
    int flags;  // 1: program_type read, 2: gamma read, 4: exposure read
    char program_type[16];
    float gamma;
    float exposure;
};

const int RGBE_VALID_PROGRAMTYPE = 1;
const int RGBE_VALID_GAMMA = 2;
const int RGBE_VALID_EXPOSURE = 4;

// Reads the header up to and including the resolution line; leaves the file at the first byte
// of pixel data. info may be null.
int ParseRgbeHeader(FILE* file, int* width, int* height, RgbeHeaderInfo* info);
// pixels holds width x scanline_count x 3 floats, row-major, first scanline of the file first.
int ReadRleRgbePixels(FILE* file, float* pixels, int width, int scanline_count);
int ReadFlatRgbePixels(FILE* file, float* pixels, int pixel_count);
void RgbePixelToFloat(const unsigned char rgbe[4], float* r, float* g, float* b);
