// viewer/png_file.h: 8-bit RGB PNG files for the off-screen renders, free of OpenGL.
#pragma once
#include <string>

// True when the name ends in ".png" (in any case).
bool IsPngName(const std::string& path);

// Writes width x height pixels of rgb_rows (tightly packed red, green, blue bytes, bottom row
// first as OpenGL reads them back) as an 8-bit RGB PNG, top row first. The file is written
// under a temporary name in the same directory that replaces path only once every byte has
// reached it. Returns 0, or -1 with the reason in *reason; no partial file is left behind.
int WritePngFile(const std::string& path, const unsigned char* rgb_rows, int width, int height,
                 std::string* reason);
