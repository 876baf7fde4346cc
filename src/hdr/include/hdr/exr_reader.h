// hdr/exr_reader.h: light probes stored as OpenEXR files, read through the OpenEXR library.
//
// Only the first part is read: its R, G and B channels (half, float or unsigned int, any
// compression, scanline or tiled) over its data window, as 32-bit floats, top row first. A
// missing colour channel reads as 0, an image with only a Y channel as grey; alpha and every
// other channel are ignored. Nothing here prints or ends the process: each call returns 0 or
// -1 and, on failure, a reason in plain words for the caller's message.
#pragma once
#include <cstddef>
#include <string>

// The first four bytes of every OpenEXR file.
const unsigned char EXR_MAGIC[4] = {0x76, 0x2f, 0x31, 0x01};

bool HasExrMagic(const unsigned char* bytes, size_t size);

// An open file or buffer whose first header has been read and checked.
struct ExrSource;

// Opens the file and reads its first header. Data windows of more than max_pixels pixels are
// refused here, before the library or the caller allocates anything for them; the loader
// passes INT_MAX / 3, the largest image whose channel values an int can count and index.
// On success *source is set (release it with CloseExr) and width and height are the data
// window's size.
int OpenExrFile(const char* path, long long max_pixels, ExrSource** source, int* width, int* height,
                std::string* reason);
// The same over bytes in memory, which must outlive the source.
int OpenExrBuffer(const void* data, size_t size, long long max_pixels, ExrSource** source,
                  int* width, int* height, std::string* reason);

// Reads width x height x 3 floats into pixels, row-major from the top row. NaN, infinite and
// negative values are stored as 0 and counted in *invalid_count. After a failure the pixels
// hold nothing defined.
int ReadExrPixels(ExrSource* source, float* pixels, int* invalid_count, std::string* reason);

void CloseExr(ExrSource* source);
