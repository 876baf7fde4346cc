// raytrace/flat_query.cpp: the occlusion query over the flattened tree (flat_walk.inc), with the
// base instruction set, and the choice of the AVX form where the processor has it.
#include "flat_query.h"

#include "flat_walk.inc"

int QueryFlatBspBase(const Ray* ray, double limit) { return QueryFlatBspHere(ray, limit); }

int QueryFlatBsp(const Ray* ray, double limit) {
#if defined(VELUCAST_AVX_WALK)
    static const bool avx = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx") != 0;
    }();
    if (avx) return QueryFlatBspAvx(ray, limit);
#endif
    return QueryFlatBspBase(ray, limit);
}
