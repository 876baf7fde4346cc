// Placeholder until the light projection lands.
#include "sh/projection.h"
void ProjectLight(const HdrImage*, const SphericalSample*, ShRgb*, int, int, float) {}
