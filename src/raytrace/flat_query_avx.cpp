// raytrace/flat_query_avx.cpp: the walk of flat_walk.inc compiled for AVX, which tests the four
// boxes of a node in one instruction each.
#include "flat_query.h"

#include "flat_walk.inc"

int QueryFlatBspAvx(const Ray* ray, double limit) { return QueryFlatBspHere(ray, limit); }
