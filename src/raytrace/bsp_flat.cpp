// raytrace/bsp_flat.cpp: the box tree copied into two arrays, and the query that walks them.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "raytrace/raytrace.h"
#include "raytrace/triangle_test.h"

FlatBsp flat_bsp = {nullptr, 0, nullptr, 0, {0, 0, 0}, {0, 0, 0}, 0};

namespace {

[[noreturn]] void OutOfMemory() {
    fprintf(stderr, "\n\n NIMBEX is out of memory...\n");
    exit(RAY_FATAL_STATUS);
}

void CopyTriangle(const RayObject* object, FlatTriangle* out) {
    memcpy(out->normal, object->normal, sizeof out->normal);
    out->plane_d = object->plane_d;
    memcpy(out->corner0, object->corner0, sizeof out->corner0);
    memcpy(out->corner1, object->corner1, sizeof out->corner1);
    memcpy(out->corner2, object->corner2, sizeof out->corner2);
    out->u_axis = object->u_axis;
    out->v_axis = object->v_axis;
}

}  // namespace

void FreeFlatBsp() {
    free(flat_bsp.nodes);
    free(flat_bsp.triangles);
    flat_bsp = FlatBsp{nullptr, 0, nullptr, 0, {0, 0, 0}, {0, 0, 0}, 0};
}

void FlattenBsp() {
    FreeFlatBsp();
    const RayObject* root = object_list;
    if (!root || root->kind != KIND_NODE) return;

    // Count first, so that each array is one allocation.
    int nodes = 0;
    int triangles = 0;
    int depth = 0;
    std::vector<std::pair<const RayObject*, int>> pending;
    try {
        pending.push_back({root, 0});
        while (!pending.empty()) {
            const RayObject* node = pending.back().first;
            const int level = pending.back().second;
            pending.pop_back();
            ++nodes;
            if (level > depth) depth = level;
            for (const RayObject* child = node->children->first; child; child = child->next) {
                if (child->kind == KIND_NODE) {
                    pending.push_back({child, level + 1});
                } else {
                    ++triangles;
                }
            }
        }
    } catch (const std::bad_alloc&) {
        OutOfMemory();
    }

    // Each node starts a cache line.
    FlatNode* flat_nodes = static_cast<FlatNode*>(
        aligned_alloc(alignof(FlatNode), static_cast<size_t>(nodes) * sizeof(FlatNode)));
    if (!flat_nodes) OutOfMemory();
    memset(static_cast<void*>(flat_nodes), 0, static_cast<size_t>(nodes) * sizeof(FlatNode));
    FlatTriangle* flat_triangles =
        static_cast<FlatTriangle*>(calloc(static_cast<size_t>(triangles), sizeof(FlatTriangle)));
    if (!flat_triangles && triangles > 0) OutOfMemory();

    // A node's index is given when its parent is copied, so siblings lie side by side.
    std::vector<std::pair<const RayObject*, int>> queue;
    int next_node = 1;
    int next_triangle = 0;
    try {
        queue.push_back({root, 0});
        while (!queue.empty()) {
            const RayObject* node = queue.back().first;
            FlatNode* out = &flat_nodes[queue.back().second];
            queue.pop_back();
            int slot = 0;
            for (const RayObject* child = node->children->first; child; child = child->next, ++slot) {
                for (int a = 0; a < 3; ++a) {
                    out->lo[a][slot] = child->lo[a];
                    out->hi[a][slot] = child->hi[a];
                }
                const int parent = 4 * static_cast<int>(out - flat_nodes) + slot;
                if (child->kind == KIND_NODE) {
                    out->child[slot] = next_node;
                    flat_nodes[next_node].parent = parent;
                    queue.push_back({child, next_node});
                    ++next_node;
                } else {
                    out->child[slot] = -1 - next_triangle;
                    CopyTriangle(child, &flat_triangles[next_triangle]);
                    flat_triangles[next_triangle].parent = parent;
                    ++next_triangle;
                }
            }
            out->count = slot;
        }
    } catch (const std::bad_alloc&) {
        OutOfMemory();
    }

    flat_nodes[0].parent = -1;
    flat_bsp.nodes = flat_nodes;
    flat_bsp.node_count = nodes;
    flat_bsp.triangles = flat_triangles;
    flat_bsp.triangle_count = triangles;
    for (int a = 0; a < 3; ++a) {
        flat_bsp.root_lo[a] = root->lo[a];
        flat_bsp.root_hi[a] = root->hi[a];
    }
    // A walk holds, for each level of the path to the node it is opening, at most the three
    // siblings still to come, and the children of that node.
    flat_bsp.stack_slots = 3 * depth + 4;
}

namespace {

// Pending nodes of a walk. Most trees fit the walk's own array; a deeper one uses this
// thread's buffer, which is kept for the thread's later queries.
const int LOCAL_STACK_SLOTS = 256;

struct StackBuffer {
    int* slots = nullptr;
    int capacity = 0;
    ~StackBuffer() { free(slots); }
};

thread_local StackBuffer deep_stack;

// The triangle that last answered a query on this thread. Shadow rays from one vertex in
// neighbouring directions tend to meet the same triangle, so it is tried first.
thread_local int last_hit = -1;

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
// the value that ClipAndEnqueue computes for every box. AXES has bit i set when component i is
// not 0; a zero component's slab is not tested, as in ClipAndEnqueue.
struct ClipRay {
    double origin[3];
    double inv[3];
};

// ClipAndEnqueue's test of one box, with the same operations in the same order. Returns
// whether the box would be queued.
template <unsigned AXES>
inline bool ClipBox(const double lo[3], const double hi[3], double limit, const ClipRay& r) {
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
    return true;
}

// ClipBox for the four child slots of a node at once, without branches, so that two boxes
// are tested per instruction. Each selection is ClipBox's comparison and assignment: for
// t1 < t2 the slab is [t1, t2], otherwise [t2, t1], and tnear and tfar move only when the new
// bound is strictly tighter (never for a NaN). ClipBox's early returns need no counterpart:
// tnear only grows and tfar only shrinks, so a box rejected after some axis is still rejected
// after the last one, and one check there gives the same verdict. Returns a bit per slot
// that passes.
template <unsigned AXES>
inline unsigned ClipSlots(const FlatNode& node, double limit, const ClipRay& r) {
#if defined(__SSE2__)
    // MINPD(a, b) is a < b ? a : b and MAXPD(a, b) is a > b ? a : b, NaNs included: each
    // selection below, with its operands in this order.
    __m128d near01 = _mm_set1_pd(-1e10);
    __m128d near23 = near01;
    __m128d far01 = _mm_set1_pd(limit);
    __m128d far23 = far01;
    for (int i = 0; i < 3; ++i) {
        if (!(AXES & (1u << i))) continue;
        const __m128d o = _mm_set1_pd(r.origin[i]);
        const __m128d inv = _mm_set1_pd(r.inv[i]);
        const __m128d t1_01 = _mm_mul_pd(_mm_sub_pd(_mm_load_pd(&node.lo[i][0]), o), inv);
        const __m128d t1_23 = _mm_mul_pd(_mm_sub_pd(_mm_load_pd(&node.lo[i][2]), o), inv);
        const __m128d t2_01 = _mm_mul_pd(_mm_sub_pd(_mm_load_pd(&node.hi[i][0]), o), inv);
        const __m128d t2_23 = _mm_mul_pd(_mm_sub_pd(_mm_load_pd(&node.hi[i][2]), o), inv);
        far01 = _mm_min_pd(_mm_max_pd(t2_01, t1_01), far01);
        far23 = _mm_min_pd(_mm_max_pd(t2_23, t1_23), far23);
        near01 = _mm_max_pd(_mm_min_pd(t1_01, t2_01), near01);
        near23 = _mm_max_pd(_mm_min_pd(t1_23, t2_23), near23);
    }
    const __m128d min_distance = _mm_set1_pd(RAY_MIN_DISTANCE);
    const __m128d rejected01 = _mm_or_pd(_mm_cmpgt_pd(near01, far01), _mm_cmplt_pd(far01, min_distance));
    const __m128d rejected23 = _mm_or_pd(_mm_cmpgt_pd(near23, far23), _mm_cmplt_pd(far23, min_distance));
    const unsigned rejected = static_cast<unsigned>(_mm_movemask_pd(rejected01)) |
                              (static_cast<unsigned>(_mm_movemask_pd(rejected23)) << 2);
    return ~rejected & ((1u << node.count) - 1u);
#else
    double tnear[4] = {-1e10, -1e10, -1e10, -1e10};
    double tfar[4] = {limit, limit, limit, limit};
    for (int i = 0; i < 3; ++i) {
        if (!(AXES & (1u << i))) continue;
        for (int s = 0; s < 4; ++s) {
            const double t1 = (node.lo[i][s] - r.origin[i]) * r.inv[i];
            const double t2 = (node.hi[i][s] - r.origin[i]) * r.inv[i];
            const double slab_near = t1 < t2 ? t1 : t2;
            const double slab_far = t1 < t2 ? t2 : t1;
            tfar[s] = slab_far < tfar[s] ? slab_far : tfar[s];
            tnear[s] = slab_near > tnear[s] ? slab_near : tnear[s];
        }
    }
    unsigned passed = 0;
    for (int s = 0; s < 4; ++s) {
        if (!(tnear[s] > tfar[s]) && !(tfar[s] < RAY_MIN_DISTANCE)) passed |= 1u << s;
    }
    return passed & ((1u << node.count) - 1u);
#endif
}

// Whether the walk would reach the triangle (its box and those of all the nodes above it pass
// the box test) and find it hit at t < limit; such a triangle answers the query by itself.
template <unsigned AXES>
bool HitThroughItsBoxes(const FlatBsp& bsp, int triangle, const Ray* ray, double limit,
                        const ClipRay& r) {
    const FlatTriangle& object = bsp.triangles[triangle];
    double t;
    if (!TestTriangle(&object, ray, &t) || !(t < limit)) return false;
    for (int link = object.parent; link >= 0; link = bsp.nodes[link / 4].parent) {
        const FlatNode& node = bsp.nodes[link / 4];
        const int s = link % 4;
        const double lo[3] = {node.lo[0][s], node.lo[1][s], node.lo[2][s]};
        const double hi[3] = {node.hi[0][s], node.hi[1][s], node.hi[2][s]};
        if (!ClipBox<AXES>(lo, hi, limit, r)) return false;
    }
    return ClipBox<AXES>(bsp.root_lo, bsp.root_hi, limit, r);
}

// Until the first hit, the best-first search never stops early (no queued key exceeds the
// limit): it opens every node and tests every triangle whose box the ray passes, and which of
// them it finds first does not change the answer. So the answer is whether some triangle that
// the walk reaches is hit below the limit, whatever the order in which the walk goes.
template <unsigned AXES>
int Walk(const FlatBsp& bsp, const Ray* ray, double limit, const ClipRay& r) {
    if (!ClipBox<AXES>(bsp.root_lo, bsp.root_hi, limit, r)) return 0;
    const int cached = last_hit;
    if (cached >= 0 && cached < bsp.triangle_count && HitThroughItsBoxes<AXES>(bsp, cached, ray, limit, r)) {
        return 1;
    }
    int local[LOCAL_STACK_SLOTS];
    int* stack = bsp.stack_slots <= LOCAL_STACK_SLOTS ? local : DeepStack(bsp.stack_slots);
    int top = 0;
    stack[top++] = 0;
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

}  // namespace

int QueryFlatBsp(const Ray* ray, double limit) {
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
        case 1: return Walk<1>(bsp, ray, limit, r);
        case 2: return Walk<2>(bsp, ray, limit, r);
        case 3: return Walk<3>(bsp, ray, limit, r);
        case 4: return Walk<4>(bsp, ray, limit, r);
        case 5: return Walk<5>(bsp, ray, limit, r);
        case 6: return Walk<6>(bsp, ray, limit, r);
        case 7: return Walk<7>(bsp, ray, limit, r);
        // Without a direction no slab is tested, so every box passes, and no triangle is hit:
        // the ray's cosine with every plane is 0.
        default: return 0;
    }
}
