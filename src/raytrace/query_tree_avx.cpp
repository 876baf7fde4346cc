// raytrace/query_tree_avx.cpp: the query tree's walks compiled for AVX2 with fused
// multiply-adds, which test the four boxes of a node in a few instructions per axis.
#include "query_tree.h"

#include "query_tree_walk.inc"

int QueryTreeOccludedAvx(const QueryTree* tree, const Ray* ray, double limit) {
    return OccludedHere(tree, ray, limit);
}

void QueryTreeOccludedFromAvx(const QueryTree* tree, const double origin[3], const double* directions,
                              int count, double limit, signed char* blocked) {
    OccludedFromHere(tree, origin, directions, count, limit, blocked);
}

void QueryTreeOccludedAlongAvx(const QueryTree* tree, const double origin[3],
                               const RayDirection* prepared, const int* which, int count,
                               double limit, signed char* blocked) {
    OccludedAlongHere(tree, origin, prepared, which, count, limit, blocked);
}

int QueryTreeNearestAvx(const QueryTree* tree, const Ray* ray, double limit, double* t, int* triangle) {
    return NearestHere(tree, ray, limit, t, triangle);
}

void QueryTreeNearestFromAvx(const QueryTree* tree, const double origin[3],
                             const double* directions, int count, double limit, RayHit* hits,
                             signed char* found, double* weights) {
    NearestFromHere(tree, origin, directions, count, limit, hits, found, weights);
}
