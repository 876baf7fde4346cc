// raytrace/nearest_hit.cpp: the nearest-hit query over the flattened tree, and the hit's side
// and corner weights.
//
// The walk reaches the same triangles as the occlusion query, through the same box test (the
// arithmetic of ClipAndEnqueue), but it cannot stop at a hit: it goes depth-first, nearest box
// first, and skips a box only when the ray enters it strictly beyond the nearest hit so far, so
// that a triangle hit at that very distance elsewhere is still compared by its index.
#include "raytrace/nearest_hit.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "fatal_error.h"
#include "query_tree.h"
#include "raytrace/tolerances.h"
#include "slab_test.h"
#include "triangle_test.h"

namespace {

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
    const double lo_offset[3] = {lo[0] - r.origin[0], lo[1] - r.origin[1], lo[2] - r.origin[2]};
    const double hi_offset[3] = {hi[0] - r.origin[0], hi[1] - r.origin[1], hi[2] - r.origin[2]};
    return ClipOffsetSlabs(lo_offset, hi_offset, r.inv, AXES, limit, key);
}

// EnterBox for the child slots of a node at once, two boxes per SSE2 instruction; returns a
// bit per slot that passes, and the keys of all slots.
template <unsigned AXES>
inline unsigned EnterSlots(const FlatNode& node, double limit, const ClipRay& r, double keys[4]) {
    unsigned passed = 0;
#if defined(__SSE2__) && !defined(__AVX__)
    for (int g = 0; g < 4; g += 2) {
        __m128d tnear = _mm_set1_pd(SLAB_NEAR_START);
        __m128d tfar = _mm_set1_pd(limit);
        for (int i = 0; i < 3; ++i) {
            if (!(AXES & (1u << i))) continue;
            const __m128d o = _mm_set1_pd(r.origin[i]);
            const __m128d inv = _mm_set1_pd(r.inv[i]);
            const __m128d t1 = _mm_mul_pd(_mm_sub_pd(_mm_loadu_pd(&node.lo[i][g]), o), inv);
            const __m128d t2 = _mm_mul_pd(_mm_sub_pd(_mm_loadu_pd(&node.hi[i][g]), o), inv);
            NarrowToSlab(t1, t2, &tnear, &tfar);
        }
        passed |= SlabPasses(tnear, tfar) << g;
        _mm_storeu_pd(&keys[g], tnear);
    }
#else
    for (int s = 0; s < 4; ++s) {
        const double lo[3] = {node.lo[0][s], node.lo[1][s], node.lo[2][s]};
        const double hi[3] = {node.hi[0][s], node.hi[1][s], node.hi[2][s]};
        if (EnterBox<AXES>(lo, hi, limit, r, &keys[s])) passed |= 1u << s;
    }
#endif
    return passed & ((1u << node.count) - 1u);
}

struct Pending {
    double key;
    int node;
};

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

// The triangle that last answered a query on this thread: rays from one vertex in neighbouring
// directions tend to meet the same one.
thread_local int last_nearest = -1;

// Whether the walk reaches the triangle at flat position k: its box, and every box above it,
// passes the box test.
template <unsigned AXES>
bool Reaches(const FlatBsp& bsp, int k, double limit, const ClipRay& r) {
    for (int link = bsp.triangles[k].parent; link >= 0; link = bsp.nodes[link / 4].parent) {
        const FlatNode& node = bsp.nodes[link / 4];
        const int s = link % 4;
        const double lo[3] = {node.lo[0][s], node.lo[1][s], node.lo[2][s]};
        const double hi[3] = {node.hi[0][s], node.hi[1][s], node.hi[2][s]};
        double key;
        if (!EnterBox<AXES>(lo, hi, limit, r, &key)) return false;
    }
    double key;
    return EnterBox<AXES>(bsp.root_lo, bsp.root_hi, limit, r, &key);
}

// The part of the walk that depends on the origin alone, for rays from one vertex.
//
// A box that holds the origin at least SURE_MARGIN inside on every axis is passed by every
// ray from it whose direction components are at most 1 in size, with a negative entry
// distance (the slab's two distances have opposite signs on every tested axis), so no hit can
// make the walk skip it: the nodes whose boxes, and whose ancestors' boxes, are all of this
// kind (the sure nodes) are opened by every such ray, and the walk may as well start from
// their other children, the frontier. A frontier triangle whose plane passes within
// TOUCHING_NUMERATOR of the origin cannot be hit from it: any ray that the plane test lets
// through (|cosine| >= MIN_PLANE_COSINE) gets |t| < RAY_MIN_DISTANCE. Those are the triangles
// around the vertex; they are left out.
// Frontier entries side by side, their corners less the origin (as EnterBox computes them),
// padded to a whole number of groups of two.
struct Frontier {
    std::vector<double> lo[3];
    std::vector<double> hi[3];
    std::vector<double> numerator;  // triangles: PlaneNumerator at the origin
    std::vector<int> ref;           // as FlatNode::child
    int count = 0;

    void Clear() {
        for (int i = 0; i < 3; ++i) {
            lo[i].clear();
            hi[i].clear();
        }
        numerator.clear();
        ref.clear();
        count = 0;
    }

    void Add(const double box_lo[3], const double box_hi[3], int entry, double entry_numerator) {
        for (int i = 0; i < 3; ++i) {
            lo[i].push_back(box_lo[i]);
            hi[i].push_back(box_hi[i]);
        }
        numerator.push_back(entry_numerator);
        ref.push_back(entry);
        ++count;
    }

    // Pad entries are never read: their bits are masked off.
    void Pad() {
        const double zero[3] = {0, 0, 0};
        while (ref.size() % 2 != 0) {
            Add(zero, zero, 0, 0.0);
            --count;
        }
    }
};

// A ray whose direction component i is positive fails every box that lies wholly behind the
// origin on axis i (hi - o < 0: the slab's far distance is negative), and likewise for a
// negative component and lo - o > 0. So rays with no zero component get, for each of the eight
// sign patterns of their direction, the frontier less such boxes.
struct OriginView {
    unsigned generation = 0;
    bool ready = false;
    double origin[3] = {0, 0, 0};
    Frontier all;
    Frontier octants[8];  // octant bit i: direction component i negative
    bool octant_ready[8] = {false, false, false, false, false, false, false, false};
    std::vector<int> pending;
    std::vector<Pending> stack;
};

thread_local OriginView view;

bool Sure(const double lo[3], const double hi[3]) {
    for (int i = 0; i < 3; ++i) {
        if (!(lo[i] <= -SURE_MARGIN && hi[i] >= SURE_MARGIN)) return false;
    }
    return true;
}

bool SameOrigin(const double a[3], const double b[3]) {
    return memcmp(a, b, 3 * sizeof(double)) == 0;
}

void BuildView(const FlatBsp& bsp, const double origin[3]) {
    OriginView& v = view;
    v.ready = false;
    try {
        v.all.Clear();
        for (bool& made : v.octant_ready) made = false;
        v.pending.clear();
        double root_lo[3], root_hi[3];
        for (int i = 0; i < 3; ++i) {
            root_lo[i] = bsp.root_lo[i] - origin[i];
            root_hi[i] = bsp.root_hi[i] - origin[i];
        }
        if (Sure(root_lo, root_hi)) {
            v.pending.push_back(0);
        } else {
            v.all.Add(root_lo, root_hi, 0, 0.0);
        }
        while (!v.pending.empty()) {
            const FlatNode& node = bsp.nodes[v.pending.back()];
            v.pending.pop_back();
            for (int s = 0; s < node.count; ++s) {
                double lo[3], hi[3];
                for (int i = 0; i < 3; ++i) {
                    lo[i] = node.lo[i][s] - origin[i];
                    hi[i] = node.hi[i][s] - origin[i];
                }
                const int child = node.child[s];
                if (child >= 0) {
                    if (Sure(lo, hi)) {
                        v.pending.push_back(child);
                    } else {
                        v.all.Add(lo, hi, child, 0.0);
                    }
                    continue;
                }
                const double numerator = PlaneNumerator(&bsp.triangles[-1 - child], origin);
                if (std::fabs(numerator) <= TOUCHING_NUMERATOR) continue;
                v.all.Add(lo, hi, child, numerator);
            }
        }
        v.all.Pad();
        const size_t slots =
            static_cast<size_t>(v.all.count) + static_cast<size_t>(bsp.stack_slots);
        if (v.stack.size() < slots) v.stack.resize(slots);
    } catch (const std::bad_alloc&) {
        RayOutOfMemory();
    }
    memcpy(v.origin, origin, sizeof v.origin);
    v.generation = bsp.generation;
    v.ready = true;
}

const Frontier& OctantFrontier(OriginView* v, unsigned octant) {
    Frontier& f = v->octants[octant];
    if (v->octant_ready[octant]) return f;
    try {
        f.Clear();
        for (int k = 0; k < v->all.count; ++k) {
            const size_t e = static_cast<size_t>(k);
            const double lo[3] = {v->all.lo[0][e], v->all.lo[1][e], v->all.lo[2][e]};
            const double hi[3] = {v->all.hi[0][e], v->all.hi[1][e], v->all.hi[2][e]};
            bool behind = false;
            for (int i = 0; i < 3; ++i) {
                const bool negative = (octant >> i) & 1u;
                behind = behind || (negative ? lo[i] > 0.0 : hi[i] < 0.0);
            }
            if (!behind) f.Add(lo, hi, v->all.ref[e], v->all.numerator[e]);
        }
        f.Pad();
    } catch (const std::bad_alloc&) {
        RayOutOfMemory();
    }
    v->octant_ready[octant] = true;
    return f;
}

// The box test of frontier entries j and j + 1 (their corners already less the origin); returns
// a bit for each that passes and their keys.
template <unsigned AXES>
inline unsigned EnterFrontierPair(const Frontier& f, size_t j, double limit, const ClipRay& r,
                                  double keys[2]) {
#if defined(__SSE2__) && !defined(__AVX__)
    __m128d tnear = _mm_set1_pd(SLAB_NEAR_START);
    __m128d tfar = _mm_set1_pd(limit);
    for (int i = 0; i < 3; ++i) {
        if (!(AXES & (1u << i))) continue;
        const __m128d inv = _mm_set1_pd(r.inv[i]);
        NarrowToSlab(_mm_mul_pd(_mm_loadu_pd(&f.lo[i][j]), inv),
                     _mm_mul_pd(_mm_loadu_pd(&f.hi[i][j]), inv), &tnear, &tfar);
    }
    _mm_storeu_pd(keys, tnear);
    return SlabPasses(tnear, tfar);
#else
    unsigned passed = 0;
    for (size_t k = 0; k < 2; ++k) {
        const double lo[3] = {f.lo[0][j + k], f.lo[1][j + k], f.lo[2][j + k]};
        const double hi[3] = {f.hi[0][j + k], f.hi[1][j + k], f.hi[2][j + k]};
        if (ClipOffsetSlabs(lo, hi, r.inv, AXES, limit, &keys[k])) passed |= 1u << k;
    }
    return passed;
#endif
}

// Depth-first from the pending entries on the stack, nearest box first.
template <unsigned AXES>
void WalkStack(const FlatBsp& bsp, Pending* stack, int top, const Ray* ray, double limit,
               const ClipRay& r, Nearest* nearest) {
    while (top > 0) {
        const Pending pending = stack[--top];
        if (pending.key > nearest->t) continue;
        const FlatNode& node = bsp.nodes[pending.node];
        Pending children[4];
        int child_count = 0;
        double keys[4];
        for (unsigned passed = EnterSlots<AXES>(node, limit, r, keys); passed;
             passed &= passed - 1) {
            const int s = __builtin_ctz(passed);
            const double key = keys[s];
            if (key > nearest->t) continue;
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
            if (TestTriangle(&triangle, ray, &t) && t < limit) nearest->Consider(t, triangle.index);
        }
        for (int k = 0; k < child_count; ++k) stack[top++] = children[k];
    }
}

template <unsigned AXES>
int Walk(const FlatBsp& bsp, const Ray* ray, double limit, const ClipRay& r, RayHit* hit) {
    bool ordinary = true;
    for (int i = 0; i < 3; ++i) {
        const double d = std::fabs(ray->dir[i]);
        ordinary = ordinary && std::isfinite(ray->origin[i]) &&
                   (d == 0.0 || d >= SMALLEST_COMPONENT) && d <= 1.0;
    }
    ordinary = ordinary && limit >= SURE_MARGIN;

    // The limit itself is never a hit: a triangle must come strictly before it.
    Nearest nearest = {limit, -1};
    // A hit that the walk reaches anyway is a first bound that lets it skip more boxes; the
    // answer stays the same, since every box it skips is entered beyond that hit.
    const int last = last_nearest;
    if (last >= 0 && last < bsp.triangle_count) {
        double t;
        if (TestTriangle(&bsp.triangles[last], ray, &t) && t < limit &&
            Reaches<AXES>(bsp, last, limit, r)) {
            nearest.Consider(t, bsp.triangles[last].index);
        }
    }

    Pending* stack;
    int top = 0;
    if (ordinary) {
        OriginView& v = view;
        if (!v.ready || v.generation != bsp.generation || !SameOrigin(v.origin, ray->origin)) {
            BuildView(bsp, ray->origin);
        }
        stack = v.stack.data();
        unsigned octant = 0;
        for (int i = 0; i < 3; ++i) octant |= (ray->dir[i] < 0.0 ? 1u : 0u) << i;
        const Frontier& f = AXES == 7 ? OctantFrontier(&v, octant) : v.all;
        // The frontier's boxes that the ray enters go on the stack nearest last.
        for (int j = 0; j < f.count; j += 2) {
            double keys[2];
            const size_t at = static_cast<size_t>(j);
            unsigned passed = EnterFrontierPair<AXES>(f, at, limit, r, keys);
            if (f.count - j < 2) passed &= 1u;
            for (; passed; passed &= passed - 1) {
                const int b = __builtin_ctz(passed);
                const double key = keys[b];
                if (key > nearest.t) continue;
                const size_t e = at + static_cast<size_t>(b);
                const int ref = f.ref[e];
                if (ref < 0) {
                    const FlatTriangle& triangle = bsp.triangles[-1 - ref];
                    double t;
                    if (TestTriangleFrom(&triangle, ray, f.numerator[e], &t) && t < limit)
                        nearest.Consider(t, triangle.index);
                    continue;
                }
                int k = top++;
                while (k > 0 && stack[k - 1].key < key) {
                    stack[k] = stack[k - 1];
                    --k;
                }
                stack[k] = {key, ref};
            }
        }
    } else {
        double root_key;
        if (!EnterBox<AXES>(bsp.root_lo, bsp.root_hi, limit, r, &root_key)) return 0;
        OriginView& v = view;
        try {
            if (v.stack.size() < static_cast<size_t>(bsp.stack_slots)) {
                v.stack.resize(static_cast<size_t>(bsp.stack_slots));
            }
        } catch (const std::bad_alloc&) {
            RayOutOfMemory();
        }
        stack = v.stack.data();
        stack[top++] = {root_key, 0};
    }
    WalkStack<AXES>(bsp, stack, top, ray, limit, r, &nearest);
    if (nearest.triangle < 0) return 0;
    last_nearest = bsp.by_index[nearest.triangle];
    hit->t = nearest.t;
    hit->triangle = nearest.triangle;
    return 1;
}

// The triangle's record with the given index: in the flattened tree, or the one triangle of a
// tree that is a single triangle. Null when no triangle has that index.
template <typename Visit>
void WithTriangle(int index, Visit visit) {
    EnsureFlatBsp();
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
    // The query tree gives the same hit faster, for the rays it takes.
    if (query_tree) {
        double t;
        int triangle;
        const int found = QueryTreeNearest(query_tree, ray, limit, &t, &triangle);
        if (found != QUERY_TREE_DECLINED) {
            if (found) {
                hit->t = t;
                hit->triangle = triangle;
            }
            return found;
        }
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
    // The occlusion query reaches the same triangles through the same box tests and is much
    // quicker to tell that there is none. Neighbouring rays tend to agree, so it is asked
    // first only after a ray that met nothing.
    static thread_local bool last_missed = false;
    if (last_missed && !QueryFlatBsp(ray, limit)) return 0;
    EnsureFlatBsp();
    const FlatBsp& bsp = flat_bsp;
    int found = 0;
    switch (axes) {
        case 1:
            found = Walk<1>(bsp, ray, limit, r, hit);
            break;
        case 2:
            found = Walk<2>(bsp, ray, limit, r, hit);
            break;
        case 3:
            found = Walk<3>(bsp, ray, limit, r, hit);
            break;
        case 4:
            found = Walk<4>(bsp, ray, limit, r, hit);
            break;
        case 5:
            found = Walk<5>(bsp, ray, limit, r, hit);
            break;
        case 6:
            found = Walk<6>(bsp, ray, limit, r, hit);
            break;
        case 7:
            found = Walk<7>(bsp, ray, limit, r, hit);
            break;
        // A ray without a direction runs along every plane and hits nothing.
        default:
            break;
    }
    last_missed = !found;
    return found;
}

void QueryNearestHitsFrom(const double origin[3], const double* directions, int count, double limit,
                          RayHit* hits, unsigned char* found, double* weights) {
    Ray ray;
    for (int i = 0; i < 3; ++i) ray.origin[i] = origin[i];
    const RayObject* root = object_list;
    if (root && root->kind == KIND_NODE && query_tree) {
        signed char* answers = reinterpret_cast<signed char*>(found);
        QueryTreeNearestFrom(query_tree, origin, directions, count, limit, hits, answers, weights);
        for (int k = 0; k < count; ++k) {
            if (answers[k] != QUERY_TREE_DECLINED) continue;
            for (int i = 0; i < 3; ++i) ray.dir[i] = directions[3 * k + i];
            found[k] = static_cast<unsigned char>(QueryNearestHit(&ray, limit, &hits[k]));
            if (found[k] && weights) HitWeights(&ray, hits[k].triangle, &weights[3 * k]);
        }
        return;
    }
    for (int k = 0; k < count; ++k) {
        for (int i = 0; i < 3; ++i) ray.dir[i] = directions[3 * k + i];
        found[k] = static_cast<unsigned char>(QueryNearestHit(&ray, limit, &hits[k]));
        if (found[k] && weights) HitWeights(&ray, hits[k].triangle, &weights[3 * k]);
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
    WithTriangle(triangle, [&](const auto* object) { CornerWeights(object, ray, weights); });
}
