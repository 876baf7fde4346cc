// hdr/hdr_image.h: the environment light, a light probe in angular-map form.
//
// The image centre shows +y, its rim -y, +z toward the top row and +x toward the right.
#pragma once
#include "sh/sh_rgb.h"

struct HdrImage {
    int width;
    int height;
    float* pixels;  // width x height x 3, row 0 is the top of the image
};

// Loads the file, printing its progress; ends the process on every failure.
void LoadHdrImage(const char* path, HdrImage* image);
// The radiance arriving from a (unit) world direction, times scale.
ShRgb LookupRadiance(const HdrImage* image, const double direction[3], float scale);
