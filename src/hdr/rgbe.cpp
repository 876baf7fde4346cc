// Placeholder until the RGBE reader lands.
#include "hdr/rgbe.h"
int ParseRgbeHeader(FILE*, int*, int*, RgbeHeaderInfo*) { return -1; }
int ReadRleRgbePixels(FILE*, float*, int, int) { return -1; }
int ReadFlatRgbePixels(FILE*, float*, int) { return -1; }
void RgbePixelToFloat(const unsigned char*, float* r, float* g, float* b) { *r = *g = *b = 0; }
