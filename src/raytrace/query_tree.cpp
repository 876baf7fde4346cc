// raytrace/query_tree.cpp: the query tree's walks (query_tree_walk.inc) with the base
// instruction set, and the choice of the wider one where the processor has it.
#include "query_tree.h"

#include "query_tree_walk.inc"

// Sends each query on the tree to one of two builds of the same walk. A dispatching function asks
// QueryTreeHasAvxWalk on every call and hands its arguments unchanged to the AVX2 walk or to the
// one included here. The Base functions skip that question and stay with the walk included here.
// Without VELUCAST_AVX_WALK the dispatching functions go straight to it too.
bool QueryTreeHasAvxWalk() {
#if defined(VELUCAST_AVX_WALK)
    // The initializer runs once, on the first call; C++ makes other threads arriving meanwhile
    // wait for it, so concurrent queries may ask.
    static const bool avx = [] {
        __builtin_cpu_init();
        // Both features are required, since the wider walk is compiled to use both: a processor
        // with AVX2 but no fused multiply-add gets false and keeps to the base walk.
        return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("fma") != 0;
    }();
    return avx;
#else
    return false;
#endif
}

// Ignores what the processor offers, so both walks can be compared on one machine.
int QueryTreeOccludedBase(const QueryTree* tree, const Ray* ray, double limit) {
    return OccludedHere(tree, ray, limit);
}

void QueryTreeOccludedFromBase(const QueryTree* tree, const double origin[3], const double* directions,
                               int count, double limit, signed char* blocked) {
    OccludedFromHere(tree, origin, directions, count, limit, blocked);
}

void QueryTreeOccludedAlongBase(const QueryTree* tree, const double origin[3],
                                const RayDirection* prepared, const int* which, int count,
                                double limit, signed char* blocked) {
    OccludedAlongHere(tree, origin, prepared, which, count, limit, blocked);
}

int QueryTreeNearestBase(const QueryTree* tree, const Ray* ray, double limit, double* t, int* triangle) {
    return NearestHere(tree, ray, limit, t, triangle);
}

void QueryTreeNearestFromBase(const QueryTree* tree, const double origin[3],
                              const double* directions, int count, double limit, RayHit* hits,
                              signed char* found, double* weights) {
    NearestFromHere(tree, origin, directions, count, limit, hits, found, weights);
}

int QueryTreeOccluded(const QueryTree* tree, const Ray* ray, double limit) {
#if defined(VELUCAST_AVX_WALK)
    // The Avx functions are declared only under this macro, so the test must stay inside the
    // guard.
    if (QueryTreeHasAvxWalk()) return QueryTreeOccludedAvx(tree, ray, limit);
#endif
    return OccludedHere(tree, ray, limit);
}

void QueryTreeOccludedFrom(const QueryTree* tree, const double origin[3], const double* directions,
                           int count, double limit, signed char* blocked) {
#if defined(VELUCAST_AVX_WALK)
    // Returning here keeps the base walk from running as well and writing blocked a second time.
    if (QueryTreeHasAvxWalk()) return QueryTreeOccludedFromAvx(tree, origin, directions, count, limit, blocked);
#endif
    OccludedFromHere(tree, origin, directions, count, limit, blocked);
}

// Results follow the order of which, not of prepared: with which = {5, 2}, blocked[0] is for
// prepared[5] and blocked[1] for prepared[2].
void QueryTreeOccludedAlong(const QueryTree* tree, const double origin[3],
                            const RayDirection* prepared, const int* which, int count, double limit,
                            signed char* blocked) {
#if defined(VELUCAST_AVX_WALK)
    if (QueryTreeHasAvxWalk()) {
        return QueryTreeOccludedAlongAvx(tree, origin, prepared, which, count, limit, blocked);
    }
#endif
    OccludedAlongHere(tree, origin, prepared, which, count, limit, blocked);
}

// The result has three values, so compare it with 1: QUERY_TREE_DECLINED is -1 and would pass a
// plain truth test as a hit.
int QueryTreeNearest(const QueryTree* tree, const Ray* ray, double limit, double* t, int* triangle) {
#if defined(VELUCAST_AVX_WALK)
    if (QueryTreeHasAvxWalk()) return QueryTreeNearestAvx(tree, ray, limit, t, triangle);
#endif
    return NearestHere(tree, ray, limit, t, triangle);
}

// Ray k takes three doubles from directions and, with weights, fills three there: ray 2 uses
// elements 6 to 8 of each.
void QueryTreeNearestFrom(const QueryTree* tree, const double origin[3], const double* directions,
                          int count, double limit, RayHit* hits, signed char* found,
                          double* weights) {
#if defined(VELUCAST_AVX_WALK)
    if (QueryTreeHasAvxWalk()) {
        return QueryTreeNearestFromAvx(tree, origin, directions, count, limit, hits, found,
                                       weights);
    }
#endif
    NearestFromHere(tree, origin, directions, count, limit, hits, found, weights);
}
