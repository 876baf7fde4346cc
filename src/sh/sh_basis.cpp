// Placeholder until the SH basis lands.
#include "sh/sh_basis.h"
double LegendreP(double, int, int) { return 0.0; }
double ShNormalisation(int, int) { return 0.0; }
double ShBasis(int, int, double, double) { return 0.0; }
