// raytrace/flat_query.h: the query over the flattened tree for each instruction set it is
// built for. QueryFlatBsp picks one; the tests compare them.
#pragma once
#include "raytrace/raytrace.h"

int QueryFlatBspBase(const Ray* ray, double limit);
#if defined(VELUCAST_AVX_WALK)
// Only where the processor has AVX.
int QueryFlatBspAvx(const Ray* ray, double limit);
#endif
