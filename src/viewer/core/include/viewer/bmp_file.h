// viewer/bmp_file.h: uncompressed 24-bit BMP files for the screen captures, free of OpenGL.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

// File header and info header together; the pixel rows follow at once.
const int BMP_HEADER_SIZE = 54;

// Bytes per stored row: three per pixel, rounded up to a multiple of four.
size_t BmpRowStride(int width);

// Bytes of the tightly packed RGB read-back buffer, 3 x width x height.
size_t BmpPixelBufferSize(int width, int height);

// True when width and height are positive and the whole file, 54 + stride x height bytes, fits
// the header's 32-bit size fields.
bool BmpSizeFits(int width, int height);

// The 54 header bytes for a bottom-up 24-bit image; requires BmpSizeFits(width, height).
void FillBmpHeader(int width, int height, unsigned char header[BMP_HEADER_SIZE]);

// Writes the header and the height rows of rgb_rows (tightly packed, bottom row first, red,
// green, blue), swapping each pixel to blue, green, red in place and padding each row with
// zero bytes up to the stride, then closes the file. Returns 0, or -1 when any write or the
// close failed; the file is closed either way.
int WriteBmpFile(FILE* file, unsigned char* rgb_rows, int width, int height);
