// raytrace/query_tree_avx.cpp: the query tree's walks compiled for AVX, which tests the four
// boxes of a node in one instruction each.
#include "raytrace/query_tree.h"

#include "raytrace/query_tree_walk.h"

int QueryTreeOccludedAvx(const QueryTree* tree, const Ray* ray, double limit) {
    return OccludedHere(tree, ray, limit);
}

int QueryTreeNearestAvx(const QueryTree* tree, const Ray* ray, double limit, double* t, int* triangle) {
    return NearestHere(tree, ray, limit, t, triangle);
}

int QueryTreeOccludedPacketAvx(const QueryTree* tree, const Ray* rays, int count, double limit,
                               int* blocked, int* hints) {
    return OccludedPacketHere(tree, rays, count, limit, blocked, hints);
}
