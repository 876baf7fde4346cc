// raytrace/query_tree.h: a second hierarchy over the triangles, built for the queries only.
//
// The box tree that BuildBsp makes is the one the program is defined by; this tree answers the
// same questions faster. It is a four-wide tree split by surface area, with single-precision
// boxes rounded outward, and its triangles lie in walk order. It never changes an answer:
// - the occlusion query is 1 exactly when some triangle is hit by the triangle test at
//   0.001 <= t < limit and that triangle's own box (the widened extents of AddTriangle) passes
//   the box tree's box test, which is the box tree's answer for an ordinary ray (see
//   flat_walk.h); the tree's boxes hold the triangles' boxes, so it reaches every such
//   triangle;
// - the nearest hit is the smallest t at which the triangle test hits any triangle in
//   [0.001, limit), ties going to the triangle added first, as testing every triangle in turn
//   would find it; the tree's boxes are widened further so that they hold every such hit
//   point with room for rounding.
// Rays the occlusion walk cannot answer this way (an origin or direction that is not finite, a
// direction component whose reciprocal overflows) are left to the box tree: the query returns
// QUERY_TREE_DECLINED. The nearest hit tests every triangle for such rays.
#pragma once

#include "raytrace/raytrace.h"

struct QueryTree;

const int QUERY_TREE_DECLINED = -1;

// Builds the tree over count triangle objects; triangles[i] is the triangle with index i (the
// order in which they were added). Returns null when the memory cannot be had, or when a
// triangle's extents are not finite numbers (the callers then keep to the box tree).
QueryTree* BuildQueryTree(const RayObject* const* triangles, int count);
void FreeQueryTree(QueryTree* tree);

// 1 when the box tree's walk would find a hit for the ray below the limit, 0 when not, or
// QUERY_TREE_DECLINED. Safe to call from several threads at once.
int QueryTreeOccluded(const QueryTree* tree, const Ray* ray, double limit);

// 1 with the nearest hit's distance and triangle index, 0 (t and triangle untouched) when
// nothing is hit in [0.001, limit). Safe to call from several threads at once.
int QueryTreeNearest(const QueryTree* tree, const Ray* ray, double limit, double* t, int* triangle);

// The occlusion query for count rays (at most QUERY_PACKET) that share one direction, from
// nearby origins: blocked[k] is QueryTreeOccluded's answer for rays[k]. hints[k] carries the
// triangle that last blocked ray k's origin from one call to the next (-1 to start with, and
// for every new origin); it only changes how fast the answer comes. Rays that do not share a
// direction are answered one by one. Returns 0, or QUERY_TREE_DECLINED when some blocked[k] is.
const int QUERY_PACKET = 4;
int QueryTreeOccludedPacket(const QueryTree* tree, const Ray* rays, int count, double limit,
                            int* blocked, int* hints);

// For the tests: the number of triangles the tree holds (those of zero area are left out, as
// no ray can hit them) and its depth in levels of nodes.
int QueryTreeTriangleCount(const QueryTree* tree);
int QueryTreeDepth(const QueryTree* tree);

// The walks for one instruction set each, for the tests; the two above pick one.
int QueryTreeOccludedBase(const QueryTree* tree, const Ray* ray, double limit);
int QueryTreeNearestBase(const QueryTree* tree, const Ray* ray, double limit, double* t, int* triangle);
int QueryTreeOccludedPacketBase(const QueryTree* tree, const Ray* rays, int count, double limit,
                                int* blocked, int* hints);
#if defined(VELUCAST_AVX_WALK)
// Only where the processor has AVX.
int QueryTreeOccludedAvx(const QueryTree* tree, const Ray* ray, double limit);
int QueryTreeNearestAvx(const QueryTree* tree, const Ray* ray, double limit, double* t, int* triangle);
int QueryTreeOccludedPacketAvx(const QueryTree* tree, const Ray* rays, int count, double limit,
                               int* blocked, int* hints);
#endif
