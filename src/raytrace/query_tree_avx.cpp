// raytrace/query_tree_avx.cpp: the query tree's walks compiled for AVX, which tests the four
// boxes of a node in one instruction each.
#include "query_tree.h"

#include "query_tree_walk.inc"

int QueryTreeOccludedAvx(const QueryTree* tree, const Ray* ray, double limit) {
    return OccludedHere(tree, ray, limit);
}

int QueryTreeNearestAvx(const QueryTree* tree, const Ray* ray, double limit, double* t, int* triangle) {
    return NearestHere(tree, ray, limit, t, triangle);
}
