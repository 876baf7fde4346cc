// Placeholder until the RGBE writer lands.
#include "rgbe_writer.h"
void FloatToRgbePixel(float, float, float, unsigned char rgbe[4]) { rgbe[0] = rgbe[1] = rgbe[2] = rgbe[3] = 0; }
int WriteRgbeFile(const char*, const float*, int, int, bool) { return -1; }
