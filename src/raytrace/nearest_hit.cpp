// raytrace/nearest_hit.cpp: the nearest-hit query over the flattened tree, and the hit's side
// and corner weights.
//
// The walk reaches the same triangles as the occlusion query, through the same box test (the
// arithmetic of ClipAndEnqueue), but it cannot stop at a hit: it goes depth-first, nearest box
// first, and skips a box only when the ray enters it strictly beyond the nearest hit so far, so
// that a triangle hit at that very distance elsewhere is still compared by its index.
#include "raytrace/nearest_hit.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "triangle_test.h"

namespace {

[[noreturn]] void OutOfMemory() {
    fprintf(stderr, "\n\n NIMBEX is out of memory...\n");
    exit(RAY_FATAL_STATUS);
}

struct ClipRay {
    double origin[3];
    double inv[3];  // 1 / dir[i] for the components that are not 0
};

// ClipAndEnqueue's test of a box; on success *key is the distance at which the ray enters it,
// the key the best-first search would queue it with. AXES has bit i for each non-zero
// direction component; the other slabs are not tested.
template <unsigned AXES>
inline bool EnterBox(const double lo[3], const double hi[3], double limit, const ClipRay& r,
                     double* key) {
    double tnear = -1e10;
    double tfar = limit;
    for (int i = 0; i < 3; ++i) {
        if (!(AXES & (1u << i))) continue;
        const double t1 = (lo[i] - r.origin[i]) * r.inv[i];
        const double t2 = (hi[i] - r.origin[i]) * r.inv[i];
        if (t1 < t2) {
            if (t2 < tfar) tfar = t2;
            if (t1 > tnear) tnear = t1;
        } else {
            if (t1 < tfar) tfar = t1;
            if (t2 > tnear) tnear = t2;
        }
        if (tnear > tfar) return false;
        if (tfar < RAY_MIN_DISTANCE) return false;
    }
    *key = tnear;
    return true;
}

struct Pending {
    double key;
    int node;
};

const int LOCAL_STACK_SLOTS = 256;
thread_local std::vector<Pending> deep_stack;

struct Nearest {
    double t;
    int triangle;  // -1 until a hit is found

    void Consider(double hit_t, int index) {
        if (hit_t < t || (hit_t == t && triangle >= 0 && index < triangle)) {
            t = hit_t;
            triangle = index;
        }
    }
};

template <unsigned AXES>
int Walk(const FlatBsp& bsp, const Ray* ray, double limit, const ClipRay& r, RayHit* hit) {
    double root_key;
    if (!EnterBox<AXES>(bsp.root_lo, bsp.root_hi, limit, r, &root_key)) return 0;
    Pending local[LOCAL_STACK_SLOTS];
    Pending* stack = local;
    if (bsp.stack_slots > LOCAL_STACK_SLOTS) {
        try {
            if (deep_stack.size() < static_cast<size_t>(bsp.stack_slots)) {
                deep_stack.resize(static_cast<size_t>(bsp.stack_slots));
            }
        } catch (const std::bad_alloc&) {
            OutOfMemory();
        }
        stack = deep_stack.data();
    }
    // The limit itself is never a hit: a triangle must come strictly before it.
    Nearest nearest = {limit, -1};
    int top = 0;
    stack[top++] = {root_key, 0};
    while (top > 0) {
        const Pending pending = stack[--top];
        if (pending.key > nearest.t) continue;
        const FlatNode& node = bsp.nodes[pending.node];
        Pending children[4];
        int child_count = 0;
        for (int s = 0; s < node.count; ++s) {
            const double lo[3] = {node.lo[0][s], node.lo[1][s], node.lo[2][s]};
            const double hi[3] = {node.hi[0][s], node.hi[1][s], node.hi[2][s]};
            double key;
            if (!EnterBox<AXES>(lo, hi, limit, r, &key) || key > nearest.t) continue;
            const int child = node.child[s];
            if (child >= 0) {
                // Kept in order of decreasing key, so that the nearest is pushed last.
                int k = child_count++;
                while (k > 0 && children[k - 1].key < key) {
                    children[k] = children[k - 1];
                    --k;
                }
                children[k] = {key, child};
                continue;
            }
            const FlatTriangle& triangle = bsp.triangles[-1 - child];
            double t;
            if (TestTriangle(&triangle, ray, &t) && t < limit) nearest.Consider(t, triangle.index);
        }
        for (int k = 0; k < child_count; ++k) stack[top++] = children[k];
    }
    if (nearest.triangle < 0) return 0;
    hit->t = nearest.t;
    hit->triangle = nearest.triangle;
    return 1;
}

// The triangle's record with the given index: in the flattened tree, or the one triangle of a
// tree that is a single triangle. Null when no triangle has that index.
template <typename Visit>
void WithTriangle(int index, Visit visit) {
    const FlatBsp& bsp = flat_bsp;
    if (bsp.nodes) {
        if (index < 0 || index >= bsp.index_count || bsp.by_index[index] < 0) return;
        visit(&bsp.triangles[bsp.by_index[index]]);
        return;
    }
    const RayObject* root = object_list;
    if (root && root->kind == KIND_TRIANGLE && root->index == index) visit(root);
}

}  // namespace

int QueryNearestHit(const Ray* ray, double limit, RayHit* hit) {
    const RayObject* root = object_list;
    if (!root) return 0;
    if (root->kind != KIND_NODE) {
        double t;
        if (!TestTriangle(root, ray, &t) || !(t < limit)) return 0;
        hit->t = t;
        hit->triangle = root->index;
        return 1;
    }
    ClipRay r;
    unsigned axes = 0;
    for (int i = 0; i < 3; ++i) {
        r.origin[i] = ray->origin[i];
        r.inv[i] = 0.0;
        if (ray->dir[i] != 0.0) {
            r.inv[i] = 1.0 / ray->dir[i];
            axes |= 1u << i;
        }
    }
    const FlatBsp& bsp = flat_bsp;
    switch (axes) {
        case 1: return Walk<1>(bsp, ray, limit, r, hit);
        case 2: return Walk<2>(bsp, ray, limit, r, hit);
        case 3: return Walk<3>(bsp, ray, limit, r, hit);
        case 4: return Walk<4>(bsp, ray, limit, r, hit);
        case 5: return Walk<5>(bsp, ray, limit, r, hit);
        case 6: return Walk<6>(bsp, ray, limit, r, hit);
        case 7: return Walk<7>(bsp, ray, limit, r, hit);
        // A ray without a direction runs along every plane and hits nothing.
        default: return 0;
    }
}

bool HitsFrontSide(int triangle, const double dir[3]) {
    bool front = false;
    WithTriangle(triangle, [&](const auto* object) {
        const double* q0 = object->corner0;
        const double* q1 = object->corner1;
        const double* q2 = object->corner2;
        const double e1[3] = {q1[0] - q0[0], q1[1] - q0[1], q1[2] - q0[2]};
        const double e2[3] = {q2[0] - q0[0], q2[1] - q0[1], q2[2] - q0[2]};
        const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                             e1[0] * e2[1] - e1[1] * e2[0]};
        front = dir[0] * n[0] + dir[1] * n[1] + dir[2] * n[2] < 0.0;
    });
    return front;
}

void HitWeights(const Ray* ray, int triangle, double weights[3]) {
    weights[0] = weights[1] = weights[2] = 1.0 / 3.0;
    WithTriangle(triangle, [&](const auto* object) {
        const int u = object->u_axis;
        const int v = object->v_axis;
        // The hit point as the triangle test computes it.
        const double* n = object->normal;
        const double* d = ray->dir;
        const double t = PlaneNumerator(object, ray->origin) / (n[0] * d[0] + n[1] * d[1] + n[2] * d[2]);
        const double pu = ray->origin[u] + t * d[u];
        const double pv = ray->origin[v] + t * d[v];
        const double* q[3] = {object->corner0, object->corner1, object->corner2};
        const double area = (q[1][u] - q[0][u]) * (q[2][v] - q[0][v]) -
                            (q[2][u] - q[0][u]) * (q[1][v] - q[0][v]);
        double w[3];
        double sum = 0.0;
        for (int c = 0; c < 3; ++c) {
            // The signed area of the hit point and the other two corners, over the whole.
            const double* a = q[(c + 1) % 3];
            const double* b = q[(c + 2) % 3];
            const double part = (a[u] - pu) * (b[v] - pv) - (b[u] - pu) * (a[v] - pv);
            const double weight = part / area;
            // The triangle test lets points just outside an edge in; they take the edge's value.
            w[c] = weight > 0.0 ? weight : 0.0;
            sum += w[c];
        }
        if (!(sum > 0.0) || !(sum < 1e300)) return;
        for (int c = 0; c < 3; ++c) weights[c] = w[c] / sum;
    });
}
