// raytrace/triangle_test.h: the ray-triangle test, shared by the triangle objects and the
// flattened tree, so that both give the same answer from the same arithmetic. It is internal
// to each file that includes it, so that the copy in the walk compiled for AVX is not the one
// the linker keeps for the others.
#pragma once
#include <cmath>

#include "raytrace/raytrace.h"

namespace {

// The numerator of the hit distance, -(normal . origin + plane_d): it depends on the ray's
// origin only, so rays from one point may share it.
template <typename Triangle>
inline double PlaneNumerator(const Triangle* object, const double origin[3]) {
    const double* n = object->normal;
    return -((n[0] * origin[0] + n[1] * origin[1] + n[2] * origin[2]) + object->plane_d);
}

template <typename Triangle>
inline int TestTriangleAt(const Triangle* object, const Ray* ray, double hit_t, double* t);

// TestTriangle given the ray's PlaneNumerator for the triangle.
template <typename Triangle>
inline int TestTriangleFrom(const Triangle* object, const Ray* ray, double numerator, double* t) {
    const double* n = object->normal;
    const double* d = ray->dir;
    const double g = n[0] * d[0] + n[1] * d[1] + n[2] * d[2];
    if (std::fabs(g) < MIN_PLANE_COSINE) return 0;
    const double hit_t = numerator / g;
    // Also rejects the triangle that a shadow ray starts on.
    if (hit_t < RAY_MIN_DISTANCE) return 0;
    return TestTriangleAt(object, ray, hit_t, t);
}

// The corners' coordinates on the triangle's u and v axes, which are all that the inside test
// reads. A record may keep just these: it then gives its own form of this function.
template <typename Triangle>
inline void ProjectedCorners(const Triangle* object, double us[3], double vs[3]) {
    const int u = object->u_axis;
    const int v = object->v_axis;
    const double* corners[3] = {object->corner0, object->corner1, object->corner2};
    for (int k = 0; k < 3; ++k) {
        us[k] = corners[k][u];
        vs[k] = corners[k][v];
    }
}

// The rest of TestTriangleFrom once the hit distance is known (and at least RAY_MIN_DISTANCE):
// whether the plane's hit point lies inside the triangle.
template <typename Triangle>
inline int TestTriangleAt(const Triangle* object, const Ray* ray, double hit_t, double* t) {
    const double* d = ray->dir;
    const double* o = ray->origin;
    const int u = object->u_axis;
    const int v = object->v_axis;
    const double pu = o[u] + hit_t * d[u];
    const double pv = o[v] + hit_t * d[v];
    double us[3];
    double vs[3];
    ProjectedCorners(object, us, vs);

    // Count the edges that cross the line v = pv to the left of the hit point: an odd count
    // means the point is inside.
    int crossings = 0;
    for (int a = 0; a < 3; ++a) {
        const int b = a == 2 ? 0 : a + 1;
        const double ua = us[a];
        const double va = vs[a];
        const double ub = us[b];
        const double vb = vs[b];
        if (va == vb) continue;
        if ((va < pv) == (vb < pv)) continue;
        const bool a_left = ua < pu;
        const bool b_left = ub < pu;
        if (a_left && b_left) {
            ++crossings;
        } else if (a_left || b_left) {
            // One end on each side of the hit point: where does the edge cross v = pv?
            const double m = (vb - va) / (ub - ua);
            const double e = ((vb - pv) - m * (ub - pu)) * (-1.0 / m);
            if (e < EDGE_TOLERANCE) ++crossings;
        }
    }
    if (crossings % 2 == 0) return 0;
    *t = hit_t;
    return 1;
}

// HitWeights for the triangle's record: the corner weights of the point where the ray meets
// the triangle's plane, from the same values as the triangle test, so that every record of a
// triangle gives the same weights.
template <typename Triangle>
inline void CornerWeightsAt(const Triangle* object, const Ray* ray, double t, double weights[3]);

template <typename Triangle>
inline void CornerWeights(const Triangle* object, const Ray* ray, double weights[3]) {
    // The hit point as the triangle test computes it.
    const double* n = object->normal;
    const double* d = ray->dir;
    const double t =
        PlaneNumerator(object, ray->origin) / (n[0] * d[0] + n[1] * d[1] + n[2] * d[2]);
    CornerWeightsAt(object, ray, t, weights);
}

// CornerWeights given the distance at which the ray meets the plane, as the triangle test
// computed it (a hit's distance).
template <typename Triangle>
inline void CornerWeightsAt(const Triangle* object, const Ray* ray, double t, double weights[3]) {
    weights[0] = weights[1] = weights[2] = 1.0 / 3.0;
    const int u = object->u_axis;
    const int v = object->v_axis;
    const double* d = ray->dir;
    const double pu = ray->origin[u] + t * d[u];
    const double pv = ray->origin[v] + t * d[v];
    double us[3];
    double vs[3];
    ProjectedCorners(object, us, vs);
    const double area = (us[1] - us[0]) * (vs[2] - vs[0]) - (us[2] - us[0]) * (vs[1] - vs[0]);
    double w[3];
    double sum = 0.0;
    for (int c = 0; c < 3; ++c) {
        // The signed area of the hit point and the other two corners, over the whole.
        const int a = (c + 1) % 3;
        const int b = (c + 2) % 3;
        const double part = (us[a] - pu) * (vs[b] - pv) - (us[b] - pu) * (vs[a] - pv);
        const double weight = part / area;
        // The triangle test lets points just outside an edge in; they take the edge's value.
        w[c] = weight > 0.0 ? weight : 0.0;
        sum += w[c];
    }
    if (!(sum > 0.0) || !(sum < 1e300)) return;
    for (int c = 0; c < 3; ++c) weights[c] = w[c] / sum;
}

// Triangle is any record with normal, plane_d, corner0 to corner2, u_axis and v_axis.
// Returns 1 and writes the hit distance when the ray hits the triangle, 0 otherwise.
template <typename Triangle>
inline int TestTriangle(const Triangle* object, const Ray* ray, double* t) {
    return TestTriangleFrom(object, ray, PlaneNumerator(object, ray->origin), t);
}

}  // namespace
