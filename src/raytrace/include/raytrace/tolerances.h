// raytrace/tolerances.h: the small distances and cosines of the ray tracer, in one place because
// the fast walk over the flattened tree is sound only while they keep the relations asserted
// below; a change to one of them that breaks a relation stops the build.
#pragma once
#include <limits>

// A ray starts on the surface it leaves; nearer hits are its own triangles.
constexpr double RAY_MIN_DISTANCE = 0.001;

// Widening each triangle's box a little keeps a hit on the triangle's edge inside its box.
constexpr double BOX_MARGIN = 0.001;

// Below this |normal . dir| a ray runs along the plane and its hit point is meaningless.
constexpr double MIN_PLANE_COSINE = 0.001;

// A crossing this little to the right of the hit point still counts, so that a point just
// outside an edge is not lost between two neighbouring triangles.
constexpr double EDGE_TOLERANCE = 0.001;

// The walk's shortcuts for rays from one point (flat_walk.inc explains them):
// - a box that holds the origin by at least SURE_MARGIN on every axis is passed by every ray
//   from it with direction components at most 1 in size and a limit of at least SURE_MARGIN;
// - a triangle whose plane numerator at the origin is within TOUCHING_NUMERATOR of 0 is never
//   hit by a ray from it, and is left out;
// - below SMALLEST_COMPONENT a direction component's reciprocal could overflow, and the ray
//   takes the plain walk.
constexpr double SURE_MARGIN = RAY_MIN_DISTANCE;
constexpr double TOUCHING_NUMERATOR = 0.999e-6;
constexpr double SMALLEST_COMPONENT = 1e-300;

// A sure box passes only if its far slab distance, at least SURE_MARGIN, is not below the
// distance at which the box test gives up on a box.
static_assert(SURE_MARGIN >= RAY_MIN_DISTANCE, "sure boxes would fail the box test");
// A ray that the plane test lets through has |normal . dir| >= MIN_PLANE_COSINE, so a touching
// triangle's hit distance is at most TOUCHING_NUMERATOR / MIN_PLANE_COSINE in size; rounding
// of the division keeps that order, so the quotient as computed must fall below the nearest
// distance a hit may have for the triangle to be left out safely.
static_assert(TOUCHING_NUMERATOR < MIN_PLANE_COSINE * RAY_MIN_DISTANCE &&
                  TOUCHING_NUMERATOR / MIN_PLANE_COSINE < RAY_MIN_DISTANCE,
              "a left-out touching triangle could still be hit");
static_assert(1.0 / SMALLEST_COMPONENT < std::numeric_limits<double>::max(),
              "a reciprocal of the fast path could overflow");
// Not needed for the answers, only for the speed of rays from a vertex: the boxes of the
// triangles around it then reach about SURE_MARGIN past it, so that most of them are sure and
// not tested per ray.
static_assert(BOX_MARGIN >= SURE_MARGIN, "the boxes around a vertex would not be sure");
