// raytrace/query_tree.h: a second hierarchy over the triangles, built for the queries only.
// Internal to the ray tracer: QueryRay and QueryNearestHit walk it when it is there.
//
// The box tree that BuildBsp makes is the one the program is defined by; this tree answers the
// same questions faster. It is four children wide, split by surface area, with single-precision
// boxes rounded outward, and its triangles lie in walk order. It never changes an answer: a hit
// counts when the triangle test hits the triangle at 0.001 <= t < limit and the triangle's own
// box (the widened extents of AddTriangle) passes the box test, which is when the box tree's walk
// meets it for an ordinary ray (flat_walk.inc); the tree's boxes hold the triangles' boxes, so it
// reaches every such triangle.
// - The occlusion query is 1 when there is such a hit.
// - The nearest hit is the one with the smallest t, ties going to the triangle added first.
// Rays that are not ordinary (an origin or direction that is not finite, a direction component
// whose reciprocal overflows) are left to the box tree, and so are nearest-hit rays from
// origins beyond 1e9: the queries return QUERY_TREE_DECLINED.
#pragma once

#include "raytrace/nearest_hit.h"
#include "raytrace/raytrace.h"

struct QueryTree;

const int QUERY_TREE_DECLINED = -1;

// The tree BuildBsp made beside the flattened tree (null when it could not be made, or the
// scene has fewer than two triangles); released with the flattened tree.
extern QueryTree* query_tree;

// Builds the tree over count triangle objects, in the order in which they were added (a hit's
// triangle is named by RayObject::index), on threads threads, the caller's among them; the tree
// is the same for every count. Returns null when the memory cannot be had, or when a
// triangle's extents are not finite numbers (the callers then keep to the box tree). Reads
// only the triangles' geometry, never their next links.
QueryTree* BuildQueryTree(const RayObject* const* triangles, int count, int threads);
void FreeQueryTree(QueryTree* tree);

// 1 when the box tree's walk would find a hit for the ray below the limit, 0 when not, or
// QUERY_TREE_DECLINED. Safe to call from several threads at once.
int QueryTreeOccluded(const QueryTree* tree, const Ray* ray, double limit);

// QueryTreeOccluded for count rays from one origin; directions holds x, y and z of each in
// turn. blocked[k] is 1, 0 or QUERY_TREE_DECLINED. Safe to call from several threads at once.
void QueryTreeOccludedFrom(const QueryTree* tree, const double origin[3], const double* directions,
                           int count, double limit, signed char* blocked);

// QueryTreeOccludedFrom for the rays along prepared[which[k]], k < count.
void QueryTreeOccludedAlong(const QueryTree* tree, const double origin[3],
                            const RayDirection* prepared, const int* which, int count, double limit,
                            signed char* blocked);

// 1 with the nearest hit's distance and triangle index, 0 (t and triangle untouched) when
// nothing is hit, or QUERY_TREE_DECLINED. Safe to call from several threads at once.
int QueryTreeNearest(const QueryTree* tree, const Ray* ray, double limit, double* t, int* triangle);

// QueryTreeNearest for count rays from one origin; directions holds x, y and z of each in turn.
// found[k] is 1 (with hits[k], and with weights, HitWeights at weights[3 k]), 0 or
// QUERY_TREE_DECLINED. Safe to call from several threads at once.
void QueryTreeNearestFrom(const QueryTree* tree, const double origin[3], const double* directions,
                          int count, double limit, RayHit* hits, signed char* found,
                          double* weights);

// For the tests: the number of triangles the tree holds (those of zero area are left out, as
// no ray can hit them) and its depth in levels of nodes.
int QueryTreeTriangleCount(const QueryTree* tree);
int QueryTreeDepth(const QueryTree* tree);

// The walks for one instruction set each, for the tests; the ones above pick one. The wider set
// is AVX2 with fused multiply-adds, and is there when QueryTreeHasAvxWalk().
bool QueryTreeHasAvxWalk();
int QueryTreeOccludedBase(const QueryTree* tree, const Ray* ray, double limit);
void QueryTreeOccludedFromBase(const QueryTree* tree, const double origin[3], const double* directions,
                               int count, double limit, signed char* blocked);
void QueryTreeOccludedAlongBase(const QueryTree* tree, const double origin[3],
                                const RayDirection* prepared, const int* which, int count,
                                double limit, signed char* blocked);
int QueryTreeNearestBase(const QueryTree* tree, const Ray* ray, double limit, double* t, int* triangle);
void QueryTreeNearestFromBase(const QueryTree* tree, const double origin[3],
                              const double* directions, int count, double limit, RayHit* hits,
                              signed char* found, double* weights);
#if defined(VELUCAST_AVX_WALK)
// Only where QueryTreeHasAvxWalk().
int QueryTreeOccludedAvx(const QueryTree* tree, const Ray* ray, double limit);
void QueryTreeOccludedFromAvx(const QueryTree* tree, const double origin[3], const double* directions,
                              int count, double limit, signed char* blocked);
void QueryTreeOccludedAlongAvx(const QueryTree* tree, const double origin[3],
                               const RayDirection* prepared, const int* which, int count,
                               double limit, signed char* blocked);
int QueryTreeNearestAvx(const QueryTree* tree, const Ray* ray, double limit, double* t, int* triangle);
void QueryTreeNearestFromAvx(const QueryTree* tree, const double origin[3],
                             const double* directions, int count, double limit, RayHit* hits,
                             signed char* found, double* weights);
#endif
