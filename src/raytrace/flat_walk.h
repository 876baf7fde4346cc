// raytrace/flat_walk.h: the occlusion query over the flattened tree, for flat_query.cpp and
// flat_query_avx.cpp, which compile it for two instruction sets. Both give the same answers:
// every box and triangle test is the same IEEE arithmetic whatever the instructions.
//
// The answer is the one the best-first search through the records gives. Until its first hit
// that search never stops early (no queued key exceeds the limit): it opens every node and
// tests every triangle whose box the ray passes, in the order of their entry distances, and
// which of them it meets first does not change the answer. So the answer is whether some
// triangle that the search reaches, through boxes that all pass the box test, is hit below
// the limit; any walk that reaches the same triangles through the same box tests, and stops
// at the first hit, gives it. This walk goes depth-first, with the records' box and triangle
// arithmetic.
//
// Two shortcuts rest on how the boxes nest. A node's box is the smallest and largest corner
// of its children's boxes, so it holds each of them; and a triangle that can be hit has a box
// with lo <= hi, so the boxes of all the nodes above it hold it too. For an ordinary ray (an
// origin of finite numbers, and 1 / d finite for every non-zero direction component d), every
// slab distance (corner - origin) x (1 / d) is a number (not a NaN), and rounding keeps the
// order of numbers: a box that holds another gives a slab that holds the other's on every
// axis, so whenever a triangle's box passes the test, so does every box above it. Hence:
// - the triangle that stopped the thread's last ray answers for an ordinary ray that hits it
//   below the limit through its own box; shadow rays from one vertex in neighbouring
//   directions tend to meet the same triangle;
// - for rays from one point, the work that depends on the origin alone is done once (see
//   OriginView).
#pragma once

#if defined(__AVX__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "raytrace/raytrace.h"
#include "raytrace/triangle_test.h"

namespace {

[[noreturn]] void OutOfMemory() {
    // Threads may run out together: one reports and ends the process, the others wait for it.
    static std::atomic<bool> reported(false);
    if (!reported.exchange(true)) {
        fprintf(stderr, "\n\n NIMBEX is out of memory...\n");
        exit(RAY_FATAL_STATUS);
    }
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Pending nodes of a walk. Most trees fit the walk's own array; a deeper one uses this
// thread's buffer, which is kept for the thread's later queries.
const int LOCAL_STACK_SLOTS = 256;

struct StackBuffer {
    int* slots = nullptr;
    int capacity = 0;
    ~StackBuffer() { free(slots); }
};

thread_local StackBuffer deep_stack;

int* DeepStack(int slots) {
    StackBuffer& buffer = deep_stack;
    if (buffer.capacity < slots) {
        int* grown = static_cast<int*>(realloc(buffer.slots, static_cast<size_t>(slots) * sizeof(int)));
        if (!grown) OutOfMemory();
        buffer.slots = grown;
        buffer.capacity = slots;
    }
    return buffer.slots;
}

// The ray as the box test reads it: its origin and the reciprocal of each direction component,
// the value that ClipAndEnqueue computes for every box. A walk is instantiated for the set of
// non-zero components, AXES (bit i for component i); a zero component's slab is not tested,
// as in ClipAndEnqueue.
struct ClipRay {
    double origin[3];
    double inv[3];
};

// ClipAndEnqueue's test of one box, given its corners less the origin: the same operations in
// the same order. Returns whether the box would be queued.
template <unsigned AXES>
inline bool ClipOffsetBox(const double lo[3], const double hi[3], double limit, const double inv[3]) {
    double tnear = -1e10;
    double tfar = limit;
    for (int i = 0; i < 3; ++i) {
        if (!(AXES & (1u << i))) continue;
        const double t1 = lo[i] * inv[i];
        const double t2 = hi[i] * inv[i];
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
    return true;
}

template <unsigned AXES>
inline bool ClipBox(const double lo[3], const double hi[3], double limit, const ClipRay& r) {
    const double lo_offset[3] = {lo[0] - r.origin[0], lo[1] - r.origin[1], lo[2] - r.origin[2]};
    const double hi_offset[3] = {hi[0] - r.origin[0], hi[1] - r.origin[1], hi[2] - r.origin[2]};
    return ClipOffsetBox<AXES>(lo_offset, hi_offset, limit, r.inv);
}

// The box test for GROUP boxes at once, without branches, their corners per axis at
// lo[i][0 .. GROUP - 1] and hi[i][...], less the origin unless SUBTRACT asks for that here.
// Each selection is ClipOffsetBox's comparison and assignment: MINPD(a, b) is a < b ? a : b
// and MAXPD(a, b) is a > b ? a : b, NaNs included, so for t1 < t2 the slab is [t1, t2],
// otherwise [t2, t1], and tnear and tfar move only when the new bound is strictly tighter.
// The early returns need no counterpart: tnear only grows and tfar only shrinks, so a box
// rejected after some axis is still rejected after the last one, and one check there gives
// the same verdict. Returns a bit per box that passes.
#if defined(__AVX__)
const int GROUP = 4;

template <unsigned AXES, bool SUBTRACT>
inline unsigned ClipGroup(const double* const lo[3], const double* const hi[3], double limit,
                          const ClipRay& r) {
    __m256d tnear = _mm256_set1_pd(-1e10);
    __m256d tfar = _mm256_set1_pd(limit);
    for (int i = 0; i < 3; ++i) {
        if (!(AXES & (1u << i))) continue;
        __m256d l = _mm256_loadu_pd(lo[i]);
        __m256d h = _mm256_loadu_pd(hi[i]);
        if (SUBTRACT) {
            const __m256d o = _mm256_set1_pd(r.origin[i]);
            l = _mm256_sub_pd(l, o);
            h = _mm256_sub_pd(h, o);
        }
        const __m256d inv = _mm256_set1_pd(r.inv[i]);
        const __m256d t1 = _mm256_mul_pd(l, inv);
        const __m256d t2 = _mm256_mul_pd(h, inv);
        tfar = _mm256_min_pd(_mm256_max_pd(t2, t1), tfar);
        tnear = _mm256_max_pd(_mm256_min_pd(t1, t2), tnear);
    }
    const __m256d rejected =
        _mm256_or_pd(_mm256_cmp_pd(tnear, tfar, _CMP_GT_OQ),
                     _mm256_cmp_pd(tfar, _mm256_set1_pd(RAY_MIN_DISTANCE), _CMP_LT_OQ));
    return ~static_cast<unsigned>(_mm256_movemask_pd(rejected)) & 15u;
}
#elif defined(__SSE2__)
const int GROUP = 2;

template <unsigned AXES, bool SUBTRACT>
inline unsigned ClipGroup(const double* const lo[3], const double* const hi[3], double limit,
                          const ClipRay& r) {
    __m128d tnear = _mm_set1_pd(-1e10);
    __m128d tfar = _mm_set1_pd(limit);
    for (int i = 0; i < 3; ++i) {
        if (!(AXES & (1u << i))) continue;
        __m128d l = _mm_loadu_pd(lo[i]);
        __m128d h = _mm_loadu_pd(hi[i]);
        if (SUBTRACT) {
            const __m128d o = _mm_set1_pd(r.origin[i]);
            l = _mm_sub_pd(l, o);
            h = _mm_sub_pd(h, o);
        }
        const __m128d inv = _mm_set1_pd(r.inv[i]);
        const __m128d t1 = _mm_mul_pd(l, inv);
        const __m128d t2 = _mm_mul_pd(h, inv);
        tfar = _mm_min_pd(_mm_max_pd(t2, t1), tfar);
        tnear = _mm_max_pd(_mm_min_pd(t1, t2), tnear);
    }
    const __m128d rejected =
        _mm_or_pd(_mm_cmpgt_pd(tnear, tfar), _mm_cmplt_pd(tfar, _mm_set1_pd(RAY_MIN_DISTANCE)));
    return ~static_cast<unsigned>(_mm_movemask_pd(rejected)) & 3u;
}
#else
const int GROUP = 1;

template <unsigned AXES, bool SUBTRACT>
inline unsigned ClipGroup(const double* const lo[3], const double* const hi[3], double limit,
                          const ClipRay& r) {
    const double l[3] = {*lo[0], *lo[1], *lo[2]};
    const double h[3] = {*hi[0], *hi[1], *hi[2]};
    if (SUBTRACT) return ClipBox<AXES>(l, h, limit, r) ? 1u : 0u;
    return ClipOffsetBox<AXES>(l, h, limit, r.inv) ? 1u : 0u;
}
#endif

// The box test for the four child slots of a node. Returns a bit per slot that passes.
template <unsigned AXES>
inline unsigned ClipSlots(const FlatNode& node, double limit, const ClipRay& r) {
    unsigned passed = 0;
    for (int g = 0; g < 4; g += GROUP) {
        const double* const lo[3] = {&node.lo[0][g], &node.lo[1][g], &node.lo[2][g]};
        const double* const hi[3] = {&node.hi[0][g], &node.hi[1][g], &node.hi[2][g]};
        passed |= ClipGroup<AXES, true>(lo, hi, limit, r) << g;
    }
    return passed & ((1u << node.count) - 1u);
}

// The triangle that last answered a query on this thread.
thread_local int last_hit = -1;

// Whether the walk reaches the entry in slot link (4 x node index + slot): the box in that
// slot and the boxes of all the nodes above it pass the box test (the root's own box is the
// caller's to test). For rays that are not ordinary.
template <unsigned AXES>
bool Reaches(const FlatBsp& bsp, int link, double limit, const ClipRay& r) {
    for (; link >= 0; link = bsp.nodes[link / 4].parent) {
        const FlatNode& node = bsp.nodes[link / 4];
        const int s = link % 4;
        const double lo[3] = {node.lo[0][s], node.lo[1][s], node.lo[2][s]};
        const double hi[3] = {node.hi[0][s], node.hi[1][s], node.hi[2][s]};
        if (!ClipBox<AXES>(lo, hi, limit, r)) return false;
    }
    return true;
}

// Whether the thread's last triangle answers the query: hit below the limit, and reached.
template <unsigned AXES>
bool LastHitAnswers(const FlatBsp& bsp, const Ray* ray, double limit, const ClipRay& r, bool ordinary) {
    const int cached = last_hit;
    if (cached < 0 || cached >= bsp.triangle_count) return false;
    const FlatTriangle& triangle = bsp.triangles[cached];
    double t;
    if (!TestTriangle(&triangle, ray, &t) || !(t < limit)) return false;
    if (!ordinary) return Reaches<AXES>(bsp, triangle.parent, limit, r);
    const FlatNode& parent = bsp.nodes[triangle.parent / 4];
    const int s = triangle.parent % 4;
    const double lo[3] = {parent.lo[0][s], parent.lo[1][s], parent.lo[2][s]};
    const double hi[3] = {parent.hi[0][s], parent.hi[1][s], parent.hi[2][s]};
    return ClipBox<AXES>(lo, hi, limit, r);
}

// Depth-first from the nodes on the stack (top of them), whose boxes have passed; the stack
// has room for stack_slots more. Returns 1 at the first triangle hit below the limit.
template <unsigned AXES>
int WalkStack(const FlatBsp& bsp, int* stack, int top, const Ray* ray, double limit, const ClipRay& r) {
    while (top > 0) {
        const FlatNode& node = bsp.nodes[stack[--top]];
        for (unsigned passed = ClipSlots<AXES>(node, limit, r); passed; passed &= passed - 1) {
            const int child = node.child[__builtin_ctz(passed)];
            if (child >= 0) {
                stack[top++] = child;
                continue;
            }
            double t;
            if (TestTriangle(&bsp.triangles[-1 - child], ray, &t) && t < limit) {
                last_hit = -1 - child;
                return 1;
            }
        }
    }
    return 0;
}

template <unsigned AXES>
int Walk(const FlatBsp& bsp, const Ray* ray, double limit, const ClipRay& r, bool ordinary) {
    if (!ClipBox<AXES>(bsp.root_lo, bsp.root_hi, limit, r)) return 0;
    if (LastHitAnswers<AXES>(bsp, ray, limit, r, ordinary)) return 1;
    int local[LOCAL_STACK_SLOTS];
    int* stack = bsp.stack_slots <= LOCAL_STACK_SLOTS ? local : DeepStack(bsp.stack_slots);
    stack[0] = 0;
    return WalkStack<AXES>(bsp, stack, 1, ray, limit, r);
}

// The part of the walk that depends on the origin alone, for ordinary rays from one point.
//
// Some boxes hold the origin so far inside that every ray from it passes them: when each
// corner less the origin is at least m = SURE_MARGIN away from it on every axis (lo - o <= -m,
// hi - o >= m, as computed), then for a direction component d with |d| <= 1, |1/d| >= 1, so
// the slab's two distances have opposite signs and the positive one is at least m (rounding
// keeps the order of numbers, and m x 1 is m); tnear stays below 0 and tfar at least
// min(m, limit), which passes the test tfar >= 0.001 = m whenever limit >= m. (A triangle's box
// reaches 0.001 beyond its corners, so even the boxes around a vertex of a floor at z = 0
// qualify.) The nodes whose boxes and ancestors' boxes are all of this kind (the sure nodes,
// the root first) are opened by every such ray; what remains to test per ray is the frontier:
// the children of sure nodes that are not sure themselves. The frontier keeps their corners
// less the origin, and for triangles the hit distance's numerator, which depends on the origin
// alone.
//
// A frontier triangle whose numerator is within TOUCHING_NUMERATOR of 0 has the origin (almost)
// in its plane: any ray that is not within the plane test's tolerance of parallel to the plane
// (|g| >= 0.001) gets |t| = |numerator / g| <= 0.999e-3 < 0.001, which the triangle test
// rejects, so no ray from the origin can hit it. These are the triangles around the vertex
// itself; they are left out of the frontier.
const double SURE_MARGIN = RAY_MIN_DISTANCE;
const double TOUCHING_NUMERATOR = 0.999e-6;
// Below this a direction component's reciprocal could overflow.
const double SMALLEST_COMPONENT = 1e-300;

// Frontier entries, structure of arrays, padded to a whole number of groups.
struct Frontier {
    std::vector<double> lo[3];
    std::vector<double> hi[3];
    std::vector<double> numerator;
    std::vector<int> ref;  // as FlatNode::child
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
        while (ref.size() % 4 != 0) {
            Add(zero, zero, 0, 0.0);
            --count;
        }
    }
};

// A ray whose direction component i is positive fails every box that lies wholly behind the
// origin on axis i (hi - o < 0): that slab's far distance (hi - o) / d is negative, below
// 0.001; likewise for a negative component and lo - o > 0. (A box with lo > hi on some axis
// holds no triangle that can be hit.) So the rays with no zero component get, for each of the
// eight sign patterns of their direction (octants), the frontier less such boxes.
struct OriginView {
    unsigned generation = 0;
    bool ready = false;
    double origin[3] = {0, 0, 0};
    double seen[3] = {0, 0, 0};  // the last origin queried, before a view is made for it
    bool seen_valid = false;
    Frontier all;
    Frontier octants[8];  // octant bit i: direction component i negative
    bool octant_ready[8] = {false, false, false, false, false, false, false, false};
    std::vector<int> pending;
};

thread_local OriginView view;

// Bit for bit, so that the view's offsets and numerators are the ray's own.
bool SameOrigin(const double a[3], const double b[3]) {
    uint64_t x[3], y[3];
    memcpy(x, a, sizeof x);
    memcpy(y, b, sizeof y);
    return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2])) == 0;
}

bool Sure(const double lo[3], const double hi[3]) {
    for (int i = 0; i < 3; ++i) {
        if (!(lo[i] <= -SURE_MARGIN && hi[i] >= SURE_MARGIN)) return false;
    }
    return true;
}

void BuildView(const FlatBsp& bsp, const double origin[3]) {
    OriginView& v = view;
    v.ready = false;
    try {
        v.generation = bsp.generation;
        memcpy(v.origin, origin, sizeof v.origin);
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
    } catch (const std::bad_alloc&) {
        OutOfMemory();
    }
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
        OutOfMemory();
    }
    v->octant_ready[octant] = true;
    return f;
}

// The walk through the view, for ordinary rays from its origin with every component at most
// 1 in size and a limit of at least SURE_MARGIN: such rays pass every sure node.
template <unsigned AXES>
int WalkView(const FlatBsp& bsp, OriginView* view_here, const Ray* ray, double limit, const ClipRay& r) {
    if (LastHitAnswers<AXES>(bsp, ray, limit, r, true)) return 1;
    unsigned octant = 0;
    for (int i = 0; i < 3; ++i) octant |= (ray->dir[i] < 0.0 ? 1u : 0u) << i;
    const Frontier& v = AXES == 7 ? OctantFrontier(view_here, octant) : view_here->all;
    // The frontier's nodes that pass go on the stack, below what their walks push.
    int local[LOCAL_STACK_SLOTS];
    const int slots = v.count + bsp.stack_slots;
    int* stack = slots <= LOCAL_STACK_SLOTS ? local : DeepStack(slots);
    int top = 0;
    for (int j = 0; j < v.count; j += GROUP) {
        const size_t at = static_cast<size_t>(j);
        const double* const lo[3] = {&v.lo[0][at], &v.lo[1][at], &v.lo[2][at]};
        const double* const hi[3] = {&v.hi[0][at], &v.hi[1][at], &v.hi[2][at]};
        unsigned passed = ClipGroup<AXES, false>(lo, hi, limit, r);
        if (v.count - j < GROUP) passed &= (1u << (v.count - j)) - 1u;
        for (; passed; passed &= passed - 1) {
            const size_t k = at + static_cast<size_t>(__builtin_ctz(passed));
            const int child = v.ref[k];
            if (child >= 0) {
                stack[top++] = child;
                continue;
            }
            double t;
            if (TestTriangleFrom(&bsp.triangles[-1 - child], ray, v.numerator[k], &t) && t < limit) {
                last_hit = -1 - child;
                return 1;
            }
        }
    }
    return WalkStack<AXES>(bsp, stack, top, ray, limit, r);
}

template <unsigned AXES>
int Query(const FlatBsp& bsp, const Ray* ray, double limit, const ClipRay& r) {
    bool ordinary = true;
    bool unit = true;
    for (int i = 0; i < 3; ++i) {
        const double d = std::fabs(ray->dir[i]);
        ordinary = ordinary && std::isfinite(ray->origin[i]) && (d == 0.0 || d >= SMALLEST_COMPONENT);
        unit = unit && d <= 1.0;
    }
    if (!ordinary || !unit || !(limit >= SURE_MARGIN)) return Walk<AXES>(bsp, ray, limit, r, ordinary);
    OriginView& v = view;
    if (v.ready && v.generation == bsp.generation && SameOrigin(v.origin, ray->origin)) {
        return WalkView<AXES>(bsp, &v, ray, limit, r);
    }
    // A view pays off only over many rays: it is made on the second ray from a point.
    if (v.seen_valid && SameOrigin(v.seen, ray->origin)) {
        BuildView(bsp, ray->origin);
        return WalkView<AXES>(bsp, &v, ray, limit, r);
    }
    memcpy(v.seen, ray->origin, sizeof v.seen);
    v.seen_valid = true;
    return Walk<AXES>(bsp, ray, limit, r, true);
}

int QueryFlatBspHere(const Ray* ray, double limit) {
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
        case 1: return Query<1>(bsp, ray, limit, r);
        case 2: return Query<2>(bsp, ray, limit, r);
        case 3: return Query<3>(bsp, ray, limit, r);
        case 4: return Query<4>(bsp, ray, limit, r);
        case 5: return Query<5>(bsp, ray, limit, r);
        case 6: return Query<6>(bsp, ray, limit, r);
        case 7: return Query<7>(bsp, ray, limit, r);
        // Without a direction no slab is tested, so every box passes, and no triangle is hit:
        // the ray's cosine with every plane is 0.
        default: return 0;
    }
}

}  // namespace
