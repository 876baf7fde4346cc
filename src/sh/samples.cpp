// Placeholder until the sample generator lands.
#include "sh/samples.h"
void ResetRandom() {}
int NextRandom() { return 0; }
void GenerateSphericalSamples(SphericalSample*, int, int) {}
