// Placeholder until the transfer projections land.
#include "sh/projection.h"
void ProjectUnshadowedTransfer(const double*, const double*, const double*, const SphericalSample*,
                               ShRgb*, int, int) {}
void ProjectShadowedTransfer(const double*, const double*, const double*, const SphericalSample*,
                             ShRgb*, int, int) {}
ShRgb ShDot(const ShRgb*, const ShRgb*, int, double) { return ShRgb{0, 0, 0}; }
