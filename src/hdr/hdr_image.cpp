// Placeholder until the environment image lands.
#include "hdr/hdr_image.h"
#include <cstdio>
#include <cstdlib>
void LoadHdrImage(const char* path, HdrImage* image) {
    printf("\n Loading HDR Image: %s\n", path);
    image->width = image->height = 1;
    image->pixels = static_cast<float*>(calloc(3, sizeof(float)));
}
ShRgb LookupRadiance(const HdrImage*, const double*, float) { return ShRgb{0, 0, 0}; }
