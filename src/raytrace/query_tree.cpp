// raytrace/query_tree.cpp: the query tree's walks (query_tree_walk.inc) with the base
// instruction set, and the choice of the wider one where the processor has it.
#include "query_tree.h"

#include "query_tree_walk.inc"

namespace {

bool HaveAvx() {
#if defined(VELUCAST_AVX_WALK)
    static const bool avx = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx") != 0;
    }();
    return avx;
#else
    return false;
#endif
}

}  // namespace

int QueryTreeOccludedBase(const QueryTree* tree, const Ray* ray, double limit) {
    return OccludedHere(tree, ray, limit);
}

int QueryTreeNearestBase(const QueryTree* tree, const Ray* ray, double limit, double* t, int* triangle) {
    return NearestHere(tree, ray, limit, t, triangle);
}

int QueryTreeOccluded(const QueryTree* tree, const Ray* ray, double limit) {
#if defined(VELUCAST_AVX_WALK)
    if (HaveAvx()) return QueryTreeOccludedAvx(tree, ray, limit);
#endif
    return OccludedHere(tree, ray, limit);
}

int QueryTreeNearest(const QueryTree* tree, const Ray* ray, double limit, double* t, int* triangle) {
#if defined(VELUCAST_AVX_WALK)
    if (HaveAvx()) return QueryTreeNearestAvx(tree, ray, limit, t, triangle);
#endif
    return NearestHere(tree, ray, limit, t, triangle);
}
