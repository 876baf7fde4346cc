// tests/hdr/rgbe_fixtures.h: RGBE files built byte by byte, for the cases the writer never makes.
#pragma once
#include <array>
#include <cstdio>
#include <string>
#include <vector>

using Rgbe = std::array<unsigned char, 4>;

// The standard header for a top-to-bottom, left-to-right image.
std::string RgbeHeader(int width, int height);
// One run-length scanline made of literal packets only (at most 128 bytes each).
std::string LiteralScanline(const std::vector<Rgbe>& pixels);
// Encoded pixels one after another, as flat data has them.
std::string FlatPixels(const std::vector<Rgbe>& pixels);

// An anonymous temporary file holding bytes, positioned at its start; closed by the caller.
FILE* FileWith(const std::string& bytes);
// A file under the test temporary directory, unique to this process.
std::string TempPath(const std::string& name);
void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);

struct Decoded {
    int status;
    int width;
    int height;
    std::vector<float> pixels;
    std::string err;  // what the reader wrote to standard error
};
// Parses the header, then decodes the pixels when the header was sound, as the loader does.
Decoded DecodeRgbe(const std::string& bytes);
std::vector<float> ToFloats(const std::vector<Rgbe>& pixels);
