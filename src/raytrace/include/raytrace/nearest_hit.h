// raytrace/nearest_hit.h: which triangle a ray meets first, and where on it.
//
// Light that bounces between surfaces needs the surface that a ray reaches, not only whether
// it reaches one, so these queries cannot stop at the first hit the way the occlusion query
// does. Triangles are named by their index: the number of AddTriangle calls before theirs,
// which is the scene face's number in mesh and face order.
#pragma once
#include "raytrace/raytrace.h"

struct RayHit {
    double t;      // distance along the ray, in multiples of the length of its direction
    int triangle;  // the triangle's index
};

// Returns 1 and fills hit with the triangle that the triangle test hits at the smallest t with
// RAY_MIN_DISTANCE <= t < limit, 0 when there is none. Of triangles hit at the same t, the one
// with the lowest index wins, so the answer does not depend on the shape of the tree. Needs
// BuildBsp to have run; safe to call from several threads at once.
int QueryNearestHit(const Ray* ray, double limit, RayHit* hit);

// QueryNearestHit for count rays from one origin, the directions side by side (x, y and z of
// each in turn): found[k] is its answer for ray k, and hits[k] its hit when found[k] is 1; with
// weights, also weights[3 k] to weights[3 k + 2], HitWeights for that hit. Quicker than one by
// one: the rays share the work that depends on the origin alone, and the weights come from the
// triangle's record the walk has just read.
void QueryNearestHitsFrom(const double origin[3], const double* directions, int count, double limit,
                          RayHit* hits, unsigned char* found, double* weights = nullptr);

// Whether the ray meets the triangle from its front: the side from which its corners, in the
// order AddTriangle was given them, turn anticlockwise, i.e.
// dir . ((corner1 - corner0) x (corner2 - corner0)) < 0.
bool HitsFrontSide(int triangle, const double dir[3]);

// The weights for the triangle's three corners of the point where the ray meets its plane (at
// the distance the triangle test computes), for interpolating values given at the corners:
// barycentric coordinates in the plane onto which the triangle test projects the triangle, each
// clamped at 0 and the three divided by their sum (1/3 each when the sum is 0). For a hit that
// QueryNearestHit found, this is the hit point; a hit needs no more than its triangle to be
// turned back into one.
void HitWeights(const Ray* ray, int triangle, double weights[3]);
