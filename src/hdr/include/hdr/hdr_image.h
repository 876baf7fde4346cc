// hdr/hdr_image.h: the environment light, a light probe in angular-map form unless the
// image says it is a latitude-longitude map.
//
// The image centre shows +y, its rim -y, +z toward the top row and +x toward the right.
#pragma once
#include "common/sh_rgb.h"

// How a probe's pixels map onto directions. Zero is the angular map, so that an image record
// that was only zero-filled keeps the layout every probe had before latlong maps were read.
const int PROBE_ANGULAR = 0;
const int PROBE_LATLONG = 1;

struct HdrImage {
    int width;
    int height;
    float* pixels;  // width x height x 3, row 0 is the top of the image
    int layout = PROBE_ANGULAR;  // or PROBE_LATLONG
};

enum HdrLoadResult {
    HDR_LOADED,         // the image holds the file's pixels
    HDR_UNREADABLE,     // the file cannot be opened or read
    HDR_OUT_OF_MEMORY,  // the pixels do not fit in memory
};

// Loads the file, printing its progress and, on failure, why (the RGBE reader's reports go to
// standard error). A file that begins with the OpenEXR magic number is read as OpenEXR, any
// other as RGBE. layout says how the pixels map onto directions and is stored in the image.
// The image is left untouched unless the load succeeds. Ends nothing: the caller decides what
// a failure means for the run.
HdrLoadResult ReadHdrImage(const char* path, HdrImage* image, int layout = PROBE_ANGULAR);
// The radiance arriving from a (unit) world direction, times scale.
ShRgb LookupRadiance(const HdrImage* image, const double direction[3], float scale);
