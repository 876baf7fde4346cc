// raytrace/query_tree_walk.h: the walks through the query tree, for query_tree.cpp and
// query_tree_avx.cpp, which compile them for two instruction sets with the same answers.
//
// Why the tree gives the box tree's answers (query_tree.h): for an ordinary ray (a finite
// origin, and 1 / d finite for every non-zero direction component d) every slab distance
// (corner - origin) x (1 / d) is a number, and rounding keeps the order of numbers, so a box
// that holds another passes the box test whenever the other does. Each of the tree's boxes
// holds the extents of the triangles below it, so every triangle whose own extents pass is
// reached. The occlusion walk then accepts a hit only when the triangle's own extents pass,
// which is what the box tree's walk needs for an ordinary ray. The nearest-hit walk needs no
// such test: the tree's boxes reach far enough around each triangle to hold every point the
// triangle test accepts, so a triangle hit at t lies in boxes that the ray enters before t.
#pragma once

#if defined(__AVX__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "raytrace/query_tree.h"
#include "raytrace/query_tree_data.h"
#include "raytrace/raytrace.h"
#include "raytrace/triangle_test.h"

namespace {

// The box tree's test of one box (ClipAndEnqueue): the same operations in the same order.
template <unsigned AXES>
inline bool PassesBox(const double lo[3], const double hi[3], double limit, const double origin[3],
                      const double inv[3]) {
    double tnear = -1e10;
    double tfar = limit;
    for (int i = 0; i < 3; ++i) {
        if (!(AXES & (1u << i))) continue;
        const double t1 = (lo[i] - origin[i]) * inv[i];
        const double t2 = (hi[i] - origin[i]) * inv[i];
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

// The same test for the four boxes of a node at once, in double precision on the boxes'
// single-precision corners (each widens exactly to a double). Writes each box's entry distance
// and returns a bit per box that passes. The selections are those of PassesBox: MINPD(a, b) is
// a < b ? a : b and MAXPD(a, b) is a > b ? a : b; tnear only grows and tfar only shrinks, so a
// single check after the last axis gives the verdict of PassesBox's early returns.
#if defined(__AVX__)
template <unsigned AXES>
inline unsigned ClipNode(const TreeNode& node, double limit, const double origin[3],
                         const double inv[3], double tnear_out[4]) {
    __m256d tnear = _mm256_set1_pd(-1e10);
    __m256d tfar = _mm256_set1_pd(limit);
    for (int i = 0; i < 3; ++i) {
        if (!(AXES & (1u << i))) continue;
        const __m256d o = _mm256_set1_pd(origin[i]);
        const __m256d l = _mm256_sub_pd(_mm256_cvtps_pd(_mm_load_ps(node.lo[i])), o);
        const __m256d h = _mm256_sub_pd(_mm256_cvtps_pd(_mm_load_ps(node.hi[i])), o);
        const __m256d r = _mm256_set1_pd(inv[i]);
        const __m256d t1 = _mm256_mul_pd(l, r);
        const __m256d t2 = _mm256_mul_pd(h, r);
        tfar = _mm256_min_pd(_mm256_max_pd(t2, t1), tfar);
        tnear = _mm256_max_pd(_mm256_min_pd(t1, t2), tnear);
    }
    _mm256_storeu_pd(tnear_out, tnear);
    const __m256d rejected =
        _mm256_or_pd(_mm256_cmp_pd(tnear, tfar, _CMP_GT_OQ),
                     _mm256_cmp_pd(tfar, _mm256_set1_pd(RAY_MIN_DISTANCE), _CMP_LT_OQ));
    return ~static_cast<unsigned>(_mm256_movemask_pd(rejected)) & 15u;
}
#elif defined(__SSE2__)
template <unsigned AXES>
inline unsigned ClipHalf(const TreeNode& node, int half, double limit, const double origin[3],
                         const double inv[3], double tnear_out[2]) {
    __m128d tnear = _mm_set1_pd(-1e10);
    __m128d tfar = _mm_set1_pd(limit);
    for (int i = 0; i < 3; ++i) {
        if (!(AXES & (1u << i))) continue;
        const __m128d o = _mm_set1_pd(origin[i]);
        const __m128d l = _mm_sub_pd(_mm_set_pd(node.lo[i][2 * half + 1], node.lo[i][2 * half]), o);
        const __m128d h = _mm_sub_pd(_mm_set_pd(node.hi[i][2 * half + 1], node.hi[i][2 * half]), o);
        const __m128d r = _mm_set1_pd(inv[i]);
        const __m128d t1 = _mm_mul_pd(l, r);
        const __m128d t2 = _mm_mul_pd(h, r);
        tfar = _mm_min_pd(_mm_max_pd(t2, t1), tfar);
        tnear = _mm_max_pd(_mm_min_pd(t1, t2), tnear);
    }
    _mm_storeu_pd(tnear_out, tnear);
    const __m128d rejected =
        _mm_or_pd(_mm_cmpgt_pd(tnear, tfar), _mm_cmplt_pd(tfar, _mm_set1_pd(RAY_MIN_DISTANCE)));
    return ~static_cast<unsigned>(_mm_movemask_pd(rejected)) & 3u;
}

template <unsigned AXES>
inline unsigned ClipNode(const TreeNode& node, double limit, const double origin[3],
                         const double inv[3], double tnear_out[4]) {
    return ClipHalf<AXES>(node, 0, limit, origin, inv, tnear_out) |
           (ClipHalf<AXES>(node, 1, limit, origin, inv, tnear_out + 2) << 2);
}
#else
template <unsigned AXES>
inline unsigned ClipNode(const TreeNode& node, double limit, const double origin[3],
                         const double inv[3], double tnear_out[4]) {
    unsigned passed = 0;
    for (int s = 0; s < 4; ++s) {
        double tnear = -1e10;
        double tfar = limit;
        for (int i = 0; i < 3; ++i) {
            if (!(AXES & (1u << i))) continue;
            const double t1 = (static_cast<double>(node.lo[i][s]) - origin[i]) * inv[i];
            const double t2 = (static_cast<double>(node.hi[i][s]) - origin[i]) * inv[i];
            const double far = t2 > t1 ? t2 : t1;
            const double near = t1 < t2 ? t1 : t2;
            tfar = far < tfar ? far : tfar;
            tnear = near > tnear ? near : tnear;
        }
        tnear_out[s] = tnear;
        if (!(tnear > tfar) && !(tfar < RAY_MIN_DISTANCE)) passed |= 1u << s;
    }
    return passed;
}
#endif

// TestTriangle's answer, trying first the two cheap ways of telling that the hit distance
// numerator / g (|g| >= 0.001) is below 0.001: numerator and g of opposite signs, or the
// numerator 0, give a quotient of at most 0; |numerator| <= 0.999e-6 gives one of at most
// 0.999e-3 in size, which rounding cannot carry to 0.001 (every triangle whose plane holds the
// origin, such as those around the vertex a shadow ray leaves). Otherwise the test goes on
// exactly as TestTriangleFrom.
const double TOUCHING_PLANE_NUMERATOR = 0.999e-6;

template <typename Triangle>
inline int TestTriangleQuickFrom(const Triangle* object, const Ray* ray, double numerator, double* t) {
    const double* n = object->normal;
    const double* d = ray->dir;
    const double g = n[0] * d[0] + n[1] * d[1] + n[2] * d[2];
    if (std::fabs(g) < MIN_PLANE_COSINE) return 0;
    if ((numerator <= 0.0 && g > 0.0) || (numerator >= 0.0 && g < 0.0)) return 0;
    if (std::fabs(numerator) <= TOUCHING_PLANE_NUMERATOR) return 0;
    return TestTriangleFrom(object, ray, numerator, t);
}

template <typename Triangle>
inline int TestTriangleQuick(const Triangle* object, const Ray* ray, double* t) {
    return TestTriangleQuickFrom(object, ray, PlaneNumerator(object, ray->origin), t);
}

// The triangle that last blocked a ray on this thread; rays from one vertex in neighbouring
// directions tend to meet the same one.
struct RememberedHit {
    unsigned tree = 0;
    int position = 0;
};
thread_local RememberedHit remembered_hit;
// The triangle of the thread's last nearest hit.
thread_local RememberedHit remembered_nearest;


template <unsigned AXES>
inline bool Blocks(const QueryTree& tree, int position, const Ray* ray, double limit,
                   const double inv[3]) {
    double t;
    if (!TestTriangleQuick(&tree.triangles[position], ray, &t) || !(t < limit)) return false;
    const TreeBox& box = tree.boxes[position];
    return PassesBox<AXES>(box.lo, box.hi, limit, ray->origin, inv);
}

// Depth-first from the nodes on the stack (top of them). Returns 1 at the first blocking
// triangle, which it remembers.
template <unsigned AXES>
int OccludedFromStack(const QueryTree& tree, int* stack, int top, const Ray* ray, double limit,
                      const double inv[3]) {
    RememberedHit& remembered = remembered_hit;
    while (top > 0) {
        const TreeNode& node = tree.nodes[static_cast<size_t>(stack[--top])];
        double tnear[4];
        unsigned passed = ClipNode<AXES>(node, limit, ray->origin, inv, tnear) & ((1u << node.count) - 1u);
        // Leaves at once; nodes onto the stack, the farthest first so that the nearest is
        // opened next, where a blocking triangle is likeliest.
        int pending[4];
        int pending_count = 0;
        for (; passed; passed &= passed - 1) {
            const int s = __builtin_ctz(passed);
            const int child = node.child[s];
            if (child >= 0) {
                int k = pending_count++;
                while (k > 0 && tnear[pending[k - 1]] < tnear[s]) {
                    pending[k] = pending[k - 1];
                    --k;
                }
                pending[k] = s;
                continue;
            }
            const int first = LeafFirst(child);
            const int end = first + LeafCount(child);
            for (int p = first; p < end; ++p) {
                if (Blocks<AXES>(tree, p, ray, limit, inv)) {
                    remembered.tree = tree.id;
                    remembered.position = p;
                    return 1;
                }
            }
        }
        for (int k = 0; k < pending_count; ++k) stack[top++] = node.child[pending[k]];
    }
    return 0;
}

template <unsigned AXES>
int OccludedWalk(const QueryTree& tree, const Ray* ray, double limit, const double inv[3]) {
    const RememberedHit& remembered = remembered_hit;
    if (remembered.tree == tree.id && Blocks<AXES>(tree, remembered.position, ray, limit, inv)) return 1;
    int stack[TREE_STACK_SLOTS];
    stack[0] = 0;
    return OccludedFromStack<AXES>(tree, stack, 1, ray, limit, inv);
}

// The part of the walk that depends on the origin alone, for rays from one point.
//
// Some boxes hold the origin so far inside that every ray from it passes them: when each corner
// less the origin is at least m = SURE_MARGIN away from it on every axis (lo - o <= -m,
// hi - o >= m, as computed), then for a direction component d with |d| <= 1, |1/d| >= 1, so the
// slab's two distances have opposite signs and the positive one is at least m (rounding keeps
// the order of numbers, and m x 1 is m); tnear stays below 0 and tfar at least min(m, limit),
// which passes tfar >= 0.001 = m whenever limit >= m. The nodes whose boxes and ancestors'
// boxes are all of this kind (the sure nodes, the root first) are opened by every such ray;
// what each ray has to test is the frontier: the other children of sure nodes. A leaf that is
// sure gives the frontier its triangles one by one, with the triangle's own extents as the
// entry's box (a hit needs them to pass) and the hit distance's numerator, which depends on
// the origin alone; the triangles whose plane holds the origin cannot be hit from it (see
// TestTriangleQuick) and are left out. These are the triangles around a shadow ray's vertex.
const double SURE_MARGIN = RAY_MIN_DISTANCE;

enum FrontierKind : unsigned char { FRONTIER_NODE, FRONTIER_LEAF, FRONTIER_TRIANGLE };

// Frontier entries, structure of arrays, padded to a whole number of four.
struct Frontier {
    std::vector<double> lo[3];  // corners less the origin
    std::vector<double> hi[3];
    std::vector<double> numerator;
    std::vector<int> ref;  // a node's index, a leaf's link, or a triangle's position
    std::vector<unsigned char> kind;
    int count = 0;

    void Clear() {
        for (int i = 0; i < 3; ++i) {
            lo[i].clear();
            hi[i].clear();
        }
        numerator.clear();
        ref.clear();
        kind.clear();
        count = 0;
    }

    void Add(const double box_lo[3], const double box_hi[3], int entry, unsigned char entry_kind,
             double entry_numerator) {
        for (int i = 0; i < 3; ++i) {
            lo[i].push_back(box_lo[i]);
            hi[i].push_back(box_hi[i]);
        }
        numerator.push_back(entry_numerator);
        ref.push_back(entry);
        kind.push_back(entry_kind);
        ++count;
    }

    // Pad entries are never read: their bits are masked off.
    void Pad() {
        const double zero[3] = {0, 0, 0};
        while (ref.size() % 4 != 0) {
            Add(zero, zero, 0, FRONTIER_NODE, 0.0);
            --count;
        }
    }
};

// A ray whose direction component i is positive fails every box that lies wholly behind the
// origin on axis i (hi - o < 0): that slab's far distance is negative, below 0.001; likewise
// for a negative component and lo - o > 0. So the rays with no zero component get, for each of
// the eight sign patterns of their direction (octants), the frontier less such boxes.
struct OriginView {
    unsigned tree = 0;
    bool ready = false;
    double origin[3] = {0, 0, 0};
    double seen[3] = {0, 0, 0};  // the last origin queried, before a view is made for it
    bool seen_valid = false;
    Frontier all;
    Frontier octants[8];  // octant bit i: direction component i negative
    bool octant_ready[8] = {false, false, false, false, false, false, false, false};
    std::vector<int> pending;
    std::vector<int> stack;  // room for the frontier's nodes and a walk below them
};

thread_local OriginView origin_view;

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

// Returns false when the memory for the view cannot be had (the rays then walk from the root).
bool BuildView(const QueryTree& tree, const double origin[3]) {
    OriginView& v = origin_view;
    v.ready = false;
    try {
        v.tree = tree.id;
        memcpy(v.origin, origin, sizeof v.origin);
        v.all.Clear();
        for (bool& made : v.octant_ready) made = false;
        v.pending.clear();
        v.pending.push_back(0);  // the root's own box is not tested
        while (!v.pending.empty()) {
            const TreeNode& node = tree.nodes[static_cast<size_t>(v.pending.back())];
            v.pending.pop_back();
            for (int s = 0; s < node.count; ++s) {
                double lo[3], hi[3];
                for (int i = 0; i < 3; ++i) {
                    lo[i] = static_cast<double>(node.lo[i][s]) - origin[i];
                    hi[i] = static_cast<double>(node.hi[i][s]) - origin[i];
                }
                const int child = node.child[s];
                const bool sure = Sure(lo, hi);
                if (child >= 0) {
                    if (sure) {
                        v.pending.push_back(child);
                    } else {
                        v.all.Add(lo, hi, child, FRONTIER_NODE, 0.0);
                    }
                    continue;
                }
                if (!sure) {
                    v.all.Add(lo, hi, child, FRONTIER_LEAF, 0.0);
                    continue;
                }
                const int first = LeafFirst(child);
                const int end = first + LeafCount(child);
                for (int p = first; p < end; ++p) {
                    const double numerator = PlaneNumerator(&tree.triangles[p], origin);
                    if (std::fabs(numerator) <= TOUCHING_PLANE_NUMERATOR) continue;
                    const TreeBox& box = tree.boxes[p];
                    double box_lo[3], box_hi[3];
                    for (int i = 0; i < 3; ++i) {
                        box_lo[i] = box.lo[i] - origin[i];
                        box_hi[i] = box.hi[i] - origin[i];
                    }
                    v.all.Add(box_lo, box_hi, p, FRONTIER_TRIANGLE, numerator);
                }
            }
        }
        v.all.Pad();
        v.stack.resize(static_cast<size_t>(v.all.count + TREE_STACK_SLOTS));
    } catch (const std::bad_alloc&) {
        return false;
    }
    v.ready = true;
    return true;
}

const Frontier* OctantFrontier(OriginView* v, unsigned octant) {
    Frontier& f = v->octants[octant];
    if (v->octant_ready[octant]) return &f;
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
            if (!behind) f.Add(lo, hi, v->all.ref[e], v->all.kind[e], v->all.numerator[e]);
        }
        f.Pad();
    } catch (const std::bad_alloc&) {
        return &v->all;
    }
    v->octant_ready[octant] = true;
    return &f;
}

// The box test for four frontier entries, their corners less the origin: PassesBox's
// arithmetic from its subtraction on. Returns a bit per entry that passes.
#if defined(__AVX__)
template <unsigned AXES>
inline unsigned ClipOffsets(const Frontier& f, size_t at, double limit, const double inv[3]) {
    __m256d tnear = _mm256_set1_pd(-1e10);
    __m256d tfar = _mm256_set1_pd(limit);
    for (int i = 0; i < 3; ++i) {
        if (!(AXES & (1u << i))) continue;
        const __m256d r = _mm256_set1_pd(inv[i]);
        const __m256d t1 = _mm256_mul_pd(_mm256_loadu_pd(&f.lo[i][at]), r);
        const __m256d t2 = _mm256_mul_pd(_mm256_loadu_pd(&f.hi[i][at]), r);
        tfar = _mm256_min_pd(_mm256_max_pd(t2, t1), tfar);
        tnear = _mm256_max_pd(_mm256_min_pd(t1, t2), tnear);
    }
    const __m256d rejected =
        _mm256_or_pd(_mm256_cmp_pd(tnear, tfar, _CMP_GT_OQ),
                     _mm256_cmp_pd(tfar, _mm256_set1_pd(RAY_MIN_DISTANCE), _CMP_LT_OQ));
    return ~static_cast<unsigned>(_mm256_movemask_pd(rejected)) & 15u;
}
#else
template <unsigned AXES>
inline unsigned ClipOffsets(const Frontier& f, size_t at, double limit, const double inv[3]) {
    unsigned passed = 0;
    for (size_t s = 0; s < 4; ++s) {
        double tnear = -1e10;
        double tfar = limit;
        for (int i = 0; i < 3; ++i) {
            if (!(AXES & (1u << i))) continue;
            const double t1 = f.lo[i][at + s] * inv[i];
            const double t2 = f.hi[i][at + s] * inv[i];
            const double far = t2 > t1 ? t2 : t1;
            const double near = t1 < t2 ? t1 : t2;
            tfar = far < tfar ? far : tfar;
            tnear = near > tnear ? near : tnear;
        }
        if (!(tnear > tfar) && !(tfar < RAY_MIN_DISTANCE)) passed |= 1u << s;
    }
    return passed;
}
#endif

// The walk through the view, for ordinary rays from its origin with every direction component
// at most 1 in size and a limit of at least SURE_MARGIN.
template <unsigned AXES>
int OccludedViewWalk(const QueryTree& tree, OriginView* view, const Ray* ray, double limit,
                     const double inv[3]) {
    RememberedHit& remembered = remembered_hit;
    if (remembered.tree == tree.id && Blocks<AXES>(tree, remembered.position, ray, limit, inv)) return 1;
    unsigned octant = 0;
    for (int i = 0; i < 3; ++i) octant |= (ray->dir[i] < 0.0 ? 1u : 0u) << i;
    const Frontier& f = AXES == 7 ? *OctantFrontier(view, octant) : view->all;
    // The frontier's nodes that pass go on the stack, below what their walks push.
    int* stack = view->stack.data();
    int top = 0;
    for (int j = 0; j < f.count; j += 4) {
        const size_t at = static_cast<size_t>(j);
        unsigned passed = ClipOffsets<AXES>(f, at, limit, inv);
        if (f.count - j < 4) passed &= (1u << (f.count - j)) - 1u;
        for (; passed; passed &= passed - 1) {
            const size_t k = at + static_cast<size_t>(__builtin_ctz(passed));
            const int ref = f.ref[k];
            if (f.kind[k] == FRONTIER_NODE) {
                stack[top++] = ref;
                continue;
            }
            if (f.kind[k] == FRONTIER_TRIANGLE) {
                double t;
                if (TestTriangleQuickFrom(&tree.triangles[ref], ray, f.numerator[k], &t) && t < limit) {
                    remembered.tree = tree.id;
                    remembered.position = ref;
                    return 1;
                }
                continue;
            }
            const int first = LeafFirst(ref);
            const int end = first + LeafCount(ref);
            for (int p = first; p < end; ++p) {
                if (Blocks<AXES>(tree, p, ray, limit, inv)) {
                    remembered.tree = tree.id;
                    remembered.position = p;
                    return 1;
                }
            }
        }
    }
    return OccludedFromStack<AXES>(tree, stack, top, ray, limit, inv);
}

template <unsigned AXES>
int OccludedQuery(const QueryTree& tree, const Ray* ray, double limit, const double inv[3]) {
    bool unit = true;
    for (int i = 0; i < 3; ++i) unit = unit && std::fabs(ray->dir[i]) <= 1.0;
    if (!unit || !(limit >= SURE_MARGIN)) return OccludedWalk<AXES>(tree, ray, limit, inv);
    OriginView& v = origin_view;
    if (v.ready && v.tree == tree.id && SameOrigin(v.origin, ray->origin)) {
        return OccludedViewWalk<AXES>(tree, &v, ray, limit, inv);
    }
    // A view pays off only over many rays: it is made on the second ray from a point.
    if (v.seen_valid && SameOrigin(v.seen, ray->origin) && BuildView(tree, ray->origin)) {
        return OccludedViewWalk<AXES>(tree, &v, ray, limit, inv);
    }
    memcpy(v.seen, ray->origin, sizeof v.seen);
    v.seen_valid = true;
    return OccludedWalk<AXES>(tree, ray, limit, inv);
}

// A hit that beats the best so far: nearer, or as near and added earlier.
inline bool Nearer(double t, int index, double best_t, int best_index) {
    return t < best_t || (t == best_t && index < best_index);
}

template <unsigned AXES>
int NearestWalk(const QueryTree& tree, const Ray* ray, double limit, const double inv[3],
                double* hit_t, int* hit_triangle) {
    double best_t = limit;
    int best_index = INT_MAX;
    // The thread's last nearest triangle first: when the ray hits it too, its distance cuts
    // the walk short from the start (the walk still meets every nearer triangle).
    RememberedHit& remembered = remembered_nearest;
    if (remembered.tree == tree.id) {
        const TreeTriangle& triangle = tree.triangles[remembered.position];
        double t;
        if (TestTriangleQuick(&triangle, ray, &t) && t < limit) {
            best_t = t;
            best_index = triangle.index;
        }
    }
    int best_position = -1;
    int stack[TREE_STACK_SLOTS];
    double stack_near[TREE_STACK_SLOTS];
    int top = 0;
    stack[top] = 0;
    stack_near[top++] = -1e10;
    while (top > 0) {
        --top;
        if (stack_near[top] > best_t) continue;
        const TreeNode& node = tree.nodes[static_cast<size_t>(stack[top])];
        double tnear[4];
        unsigned passed = ClipNode<AXES>(node, best_t, ray->origin, inv, tnear) & ((1u << node.count) - 1u);
        int pending[4];
        int pending_count = 0;
        for (; passed; passed &= passed - 1) {
            const int s = __builtin_ctz(passed);
            const int child = node.child[s];
            if (child >= 0) {
                int k = pending_count++;
                while (k > 0 && tnear[pending[k - 1]] < tnear[s]) {
                    pending[k] = pending[k - 1];
                    --k;
                }
                pending[k] = s;
                continue;
            }
            const int first = LeafFirst(child);
            const int end = first + LeafCount(child);
            for (int p = first; p < end; ++p) {
                double t;
                const TreeTriangle& triangle = tree.triangles[p];
                if (TestTriangleQuick(&triangle, ray, &t) && t < limit &&
                    Nearer(t, triangle.index, best_t, best_index)) {
                    best_t = t;
                    best_index = triangle.index;
                    best_position = p;
                }
            }
        }
        for (int k = 0; k < pending_count; ++k) {
            stack_near[top] = tnear[pending[k]];
            stack[top++] = node.child[pending[k]];
        }
    }
    if (best_position >= 0) {
        remembered.tree = tree.id;
        remembered.position = best_position;
    }
    if (best_index == INT_MAX) return 0;
    *hit_t = best_t;
    *hit_triangle = best_index;
    return 1;
}

// Every triangle in turn: the nearest hit by definition, for rays the walk does not take.
int NearestByEveryTriangle(const QueryTree& tree, const Ray* ray, double limit, double* hit_t,
                           int* hit_triangle) {
    double best_t = limit;
    int best_index = INT_MAX;
    for (int p = 0; p < tree.triangle_count; ++p) {
        double t;
        const TreeTriangle& triangle = tree.triangles[p];
        if (TestTriangle(&triangle, ray, &t) && t < limit && Nearer(t, triangle.index, best_t, best_index)) {
            best_t = t;
            best_index = triangle.index;
        }
    }
    if (best_index == INT_MAX) return 0;
    *hit_t = best_t;
    *hit_triangle = best_index;
    return 1;
}


#if defined(__AVX__)
// The packet walk: up to four rays that share a direction, from nearby origins, as one beam.
// A node's box is tested against the beam: with inv = 1 / d, each ray's slab distances
// (corner - o) x inv lie between those of the smallest and the largest origin coordinate of the
// packet (subtraction and multiplication round monotonically), so the beam's slab, from the
// smallest to the largest of those four distances, holds every ray's slab, and a box that some
// ray passes passes the beam. At the triangles each ray is tested on its own, with the
// triangle's extents first (the box tree's test, four rays at once), then the triangle test.
struct Packet {
    __m256d origin[3];  // per axis, a lane per ray
    double beam_lo[3];
    double beam_hi[3];
    const Ray* rays;
    unsigned active;  // lanes still to answer
};

template <unsigned AXES>
inline unsigned ClipNodeBeam(const TreeNode& node, double limit, const Packet& packet,
                             const double inv[3], double tnear_out[4]) {
    __m256d tnear = _mm256_set1_pd(-1e10);
    __m256d tfar = _mm256_set1_pd(limit);
    for (int i = 0; i < 3; ++i) {
        if (!(AXES & (1u << i))) continue;
        const __m256d lo = _mm256_cvtps_pd(_mm_load_ps(node.lo[i]));
        const __m256d hi = _mm256_cvtps_pd(_mm_load_ps(node.hi[i]));
        const __m256d small = _mm256_set1_pd(packet.beam_lo[i]);
        const __m256d large = _mm256_set1_pd(packet.beam_hi[i]);
        const __m256d r = _mm256_set1_pd(inv[i]);
        const __m256d a = _mm256_mul_pd(_mm256_sub_pd(lo, large), r);
        const __m256d b = _mm256_mul_pd(_mm256_sub_pd(lo, small), r);
        const __m256d c = _mm256_mul_pd(_mm256_sub_pd(hi, large), r);
        const __m256d e = _mm256_mul_pd(_mm256_sub_pd(hi, small), r);
        const __m256d near = _mm256_min_pd(_mm256_min_pd(a, b), _mm256_min_pd(c, e));
        const __m256d far = _mm256_max_pd(_mm256_max_pd(a, b), _mm256_max_pd(c, e));
        tfar = _mm256_min_pd(far, tfar);
        tnear = _mm256_max_pd(near, tnear);
    }
    _mm256_storeu_pd(tnear_out, tnear);
    const __m256d rejected =
        _mm256_or_pd(_mm256_cmp_pd(tnear, tfar, _CMP_GT_OQ),
                     _mm256_cmp_pd(tfar, _mm256_set1_pd(RAY_MIN_DISTANCE), _CMP_LT_OQ));
    return ~static_cast<unsigned>(_mm256_movemask_pd(rejected)) & 15u;
}

// The box tree's box test of one box for each ray of the packet: a bit per lane that passes.
template <unsigned AXES>
inline unsigned PassesBoxLanes(const TreeBox& box, double limit, const Packet& packet,
                               const double inv[3]) {
    __m256d tnear = _mm256_set1_pd(-1e10);
    __m256d tfar = _mm256_set1_pd(limit);
    for (int i = 0; i < 3; ++i) {
        if (!(AXES & (1u << i))) continue;
        const __m256d r = _mm256_set1_pd(inv[i]);
        const __m256d t1 = _mm256_mul_pd(_mm256_sub_pd(_mm256_set1_pd(box.lo[i]), packet.origin[i]), r);
        const __m256d t2 = _mm256_mul_pd(_mm256_sub_pd(_mm256_set1_pd(box.hi[i]), packet.origin[i]), r);
        tfar = _mm256_min_pd(_mm256_max_pd(t2, t1), tfar);
        tnear = _mm256_max_pd(_mm256_min_pd(t1, t2), tnear);
    }
    const __m256d rejected =
        _mm256_or_pd(_mm256_cmp_pd(tnear, tfar, _CMP_GT_OQ),
                     _mm256_cmp_pd(tfar, _mm256_set1_pd(RAY_MIN_DISTANCE), _CMP_LT_OQ));
    return ~static_cast<unsigned>(_mm256_movemask_pd(rejected)) & 15u;
}

// Tests triangle p for the packet's lanes in mask; clears the lanes it blocks.
template <unsigned AXES>
inline void TestLanes(const QueryTree& tree, int p, unsigned mask, double limit, const double inv[3],
                      Packet* packet, int* blocked, int* hints) {
    mask &= PassesBoxLanes<AXES>(tree.boxes[p], limit, *packet, inv);
    for (; mask; mask &= mask - 1) {
        const int k = __builtin_ctz(mask);
        double t;
        if (TestTriangleQuick(&tree.triangles[p], &packet->rays[k], &t) && t < limit) {
            blocked[k] = 1;
            hints[k] = p;
            packet->active &= ~(1u << k);
        }
    }
}

template <unsigned AXES>
void OccludedPacketWalk(const QueryTree& tree, const Ray* rays, int count, double limit,
                        const double inv[3], int* blocked, int* hints) {
    Packet packet;
    packet.rays = rays;
    packet.active = (1u << count) - 1u;
    double lanes[3][4];
    for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < 4; ++k) lanes[i][k] = rays[k < count ? k : 0].origin[i];
        packet.origin[i] = _mm256_loadu_pd(lanes[i]);
    }
    for (int k = 0; k < count; ++k) {
        blocked[k] = 0;
        const int hint = hints[k];
        if (hint >= 0 && hint < tree.triangle_count) {
            TestLanes<AXES>(tree, hint, 1u << k, limit, inv, &packet, blocked, hints);
        }
    }
    if (!packet.active) return;
    for (int i = 0; i < 3; ++i) {
        packet.beam_lo[i] = INFINITY;
        packet.beam_hi[i] = -INFINITY;
        for (unsigned m = packet.active; m; m &= m - 1) {
            const double o = rays[__builtin_ctz(m)].origin[i];
            packet.beam_lo[i] = o < packet.beam_lo[i] ? o : packet.beam_lo[i];
            packet.beam_hi[i] = o > packet.beam_hi[i] ? o : packet.beam_hi[i];
        }
    }
    int stack[TREE_STACK_SLOTS];
    int top = 0;
    stack[top++] = 0;
    while (top > 0) {
        const TreeNode& node = tree.nodes[static_cast<size_t>(stack[--top])];
        double tnear[4];
        unsigned passed = ClipNodeBeam<AXES>(node, limit, packet, inv, tnear) & ((1u << node.count) - 1u);
        int pending[4];
        int pending_count = 0;
        for (; passed; passed &= passed - 1) {
            const int s = __builtin_ctz(passed);
            const int child = node.child[s];
            if (child >= 0) {
                int k = pending_count++;
                while (k > 0 && tnear[pending[k - 1]] < tnear[s]) {
                    pending[k] = pending[k - 1];
                    --k;
                }
                pending[k] = s;
                continue;
            }
            const int first = LeafFirst(child);
            const int end = first + LeafCount(child);
            for (int p = first; p < end; ++p) {
                TestLanes<AXES>(tree, p, packet.active, limit, inv, &packet, blocked, hints);
                if (!packet.active) return;
            }
        }
        for (int k = 0; k < pending_count; ++k) stack[top++] = node.child[pending[k]];
    }
}
#endif

// Below this a direction component's reciprocal could overflow.
const double SMALLEST_COMPONENT = 1e-300;
// Beyond this an origin's coordinates round by more than the room the boxes leave for it.
const double LARGEST_NEAREST_ORIGIN = 1e9;

// The set of non-zero direction components (bit i for component i) and their reciprocals, or
// -1 when the ray is not ordinary.
inline int Axes(const Ray* ray, double inv[3]) {
    int axes = 0;
    for (int i = 0; i < 3; ++i) {
        const double d = ray->dir[i];
        inv[i] = 0.0;
        if (!std::isfinite(ray->origin[i]) || !std::isfinite(d)) return -1;
        if (d == 0.0) continue;
        if (std::fabs(d) < SMALLEST_COMPONENT) return -1;
        inv[i] = 1.0 / d;
        axes |= 1 << i;
    }
    return axes;
}

int OccludedHere(const QueryTree* tree, const Ray* ray, double limit) {
    double inv[3];
    const int axes = Axes(ray, inv);
    if (axes < 0 || std::isnan(limit)) return QUERY_TREE_DECLINED;
    const QueryTree& t = *tree;
    switch (axes) {
        case 1: return OccludedQuery<1>(t, ray, limit, inv);
        case 2: return OccludedQuery<2>(t, ray, limit, inv);
        case 3: return OccludedQuery<3>(t, ray, limit, inv);
        case 4: return OccludedQuery<4>(t, ray, limit, inv);
        case 5: return OccludedQuery<5>(t, ray, limit, inv);
        case 6: return OccludedQuery<6>(t, ray, limit, inv);
        case 7: return OccludedQuery<7>(t, ray, limit, inv);
        // Without a direction the ray's cosine with every plane is 0: nothing is hit.
        default: return 0;
    }
}

// The rays one by one, keeping each ray's last blocking triangle in its hint.
int OccludedOneByOne(const QueryTree* tree, const Ray* rays, int count, double limit, int* blocked,
                     int* hints) {
    int result = 0;
    RememberedHit& remembered = remembered_hit;
    for (int k = 0; k < count; ++k) {
        remembered.tree = hints[k] >= 0 ? tree->id : 0;
        remembered.position = hints[k];
        blocked[k] = OccludedHere(tree, &rays[k], limit);
        if (blocked[k] == QUERY_TREE_DECLINED) result = QUERY_TREE_DECLINED;
        if (blocked[k] == 1 && remembered.tree == tree->id) hints[k] = remembered.position;
    }
    return result;
}

int OccludedPacketHere(const QueryTree* tree, const Ray* rays, int count, double limit, int* blocked,
                       int* hints) {
#if defined(__AVX__)
    double inv[3];
    const int axes = Axes(&rays[0], inv);
    bool shared = count >= 2 && count <= 4 && axes > 0 && !std::isnan(limit);
    for (int k = 1; shared && k < count; ++k) {
        shared = memcmp(rays[k].dir, rays[0].dir, sizeof rays[0].dir) == 0;
        for (int i = 0; i < 3; ++i) shared = shared && std::isfinite(rays[k].origin[i]);
    }
    if (shared) {
        const QueryTree& t = *tree;
        switch (axes) {
            case 1: OccludedPacketWalk<1>(t, rays, count, limit, inv, blocked, hints); return 0;
            case 2: OccludedPacketWalk<2>(t, rays, count, limit, inv, blocked, hints); return 0;
            case 3: OccludedPacketWalk<3>(t, rays, count, limit, inv, blocked, hints); return 0;
            case 4: OccludedPacketWalk<4>(t, rays, count, limit, inv, blocked, hints); return 0;
            case 5: OccludedPacketWalk<5>(t, rays, count, limit, inv, blocked, hints); return 0;
            case 6: OccludedPacketWalk<6>(t, rays, count, limit, inv, blocked, hints); return 0;
            default: OccludedPacketWalk<7>(t, rays, count, limit, inv, blocked, hints); return 0;
        }
    }
#endif
    return OccludedOneByOne(tree, rays, count, limit, blocked, hints);
}

int NearestHere(const QueryTree* tree, const Ray* ray, double limit, double* hit_t, int* hit_triangle) {
    double inv[3];
    const int axes = Axes(ray, inv);
    const QueryTree& t = *tree;
    bool near_origin = true;
    for (int i = 0; i < 3; ++i) near_origin = near_origin && std::fabs(ray->origin[i]) <= LARGEST_NEAREST_ORIGIN;
    if (axes < 0 || !near_origin || std::isnan(limit)) {
        return NearestByEveryTriangle(t, ray, limit, hit_t, hit_triangle);
    }
    switch (axes) {
        case 1: return NearestWalk<1>(t, ray, limit, inv, hit_t, hit_triangle);
        case 2: return NearestWalk<2>(t, ray, limit, inv, hit_t, hit_triangle);
        case 3: return NearestWalk<3>(t, ray, limit, inv, hit_t, hit_triangle);
        case 4: return NearestWalk<4>(t, ray, limit, inv, hit_t, hit_triangle);
        case 5: return NearestWalk<5>(t, ray, limit, inv, hit_t, hit_triangle);
        case 6: return NearestWalk<6>(t, ray, limit, inv, hit_t, hit_triangle);
        case 7: return NearestWalk<7>(t, ray, limit, inv, hit_t, hit_triangle);
        default: return 0;
    }
}

}  // namespace
