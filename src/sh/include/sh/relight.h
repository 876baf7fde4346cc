// sh/relight.h: the relit colours of many vertices at once, for a light that changes while the
// scene is shown.
#pragma once
#include "common/sh_rgb.h"

// ShDot(light, transfers[v], coeff_count, scale) for v = 0 .. count - 1, each channel rounded
// to single precision, into colours[3 v] .. colours[3 v + 2] (red, green, blue); spread over
// threads threads (0: one per core), with the same result for any count.
void RelightVertices(const ShRgb* light, const ShRgb* const* transfers, int count, int coeff_count,
                     double scale, float* colours, int threads);
