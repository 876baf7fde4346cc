// raytrace/bsp_flat.cpp: the box tree copied into two arrays for the queries.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "fatal_error.h"
#include "query_tree.h"
#include "raytrace/raytrace.h"

FlatBsp flat_bsp = {nullptr, 0, nullptr, 0, {0, 0, 0}, {0, 0, 0}, 0, nullptr, 0, 0};

namespace {

void CopyTriangle(const RayObject* object, FlatTriangle* out) {
    memcpy(out->normal, object->normal, sizeof out->normal);
    out->plane_d = object->plane_d;
    memcpy(out->corner0, object->corner0, sizeof out->corner0);
    memcpy(out->corner1, object->corner1, sizeof out->corner1);
    memcpy(out->corner2, object->corner2, sizeof out->corner2);
    out->u_axis = object->u_axis;
    out->v_axis = object->v_axis;
    out->index = object->index;
}

// Set while the arrays are left for the first query that needs them; the arrays are written
// only while it is set, under the lock, and it is cleared once they are there.
std::atomic<bool> flat_pending(false);
std::mutex flat_lock;

// The arrays for the tree under object_list, whose root is a node; the arrays must be empty.
void FlattenTree();

}  // namespace

QueryTree* query_tree = nullptr;

void FreeFlatBsp() {
    flat_pending.store(false, std::memory_order_relaxed);
    // The query tree is made from the flattened tree's triangles and goes with it.
    FreeQueryTree(query_tree);
    query_tree = nullptr;
    free(flat_bsp.nodes);
    free(flat_bsp.triangles);
    free(flat_bsp.by_index);
    const unsigned generation = flat_bsp.generation;
    flat_bsp = FlatBsp{nullptr, 0, nullptr, 0, {0, 0, 0}, {0, 0, 0}, 0, nullptr, 0, generation + 1};
}

void FlattenBsp() {
    FreeFlatBsp();
    if (object_list && object_list->kind == KIND_NODE) FlattenTree();
}

void DeferFlatBsp() {
    FreeFlatBsp();
    if (object_list && object_list->kind == KIND_NODE)
        flat_pending.store(true, std::memory_order_release);
}

void EnsureFlatBsp() {
    if (!flat_pending.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(flat_lock);
    if (!flat_pending.load(std::memory_order_relaxed)) return;
    FlattenTree();
    flat_pending.store(false, std::memory_order_release);
}

bool FlatBspAvailable() {
    // While the arrays are pending nothing else is read, so a query that makes them meanwhile
    // is not raced with.
    return flat_pending.load(std::memory_order_acquire) || flat_bsp.nodes != nullptr;
}

namespace {

void FlattenTree() {
    const RayObject* root = object_list;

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
        RayOutOfMemory();
    }

    // Each node starts a cache line.
    FlatNode* flat_nodes = static_cast<FlatNode*>(
        aligned_alloc(alignof(FlatNode), static_cast<size_t>(nodes) * sizeof(FlatNode)));
    if (!flat_nodes) RayOutOfMemory();
    memset(static_cast<void*>(flat_nodes), 0, static_cast<size_t>(nodes) * sizeof(FlatNode));
    FlatTriangle* flat_triangles =
        static_cast<FlatTriangle*>(calloc(static_cast<size_t>(triangles), sizeof(FlatTriangle)));
    if (!flat_triangles && triangles > 0) RayOutOfMemory();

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
        RayOutOfMemory();
    }

    // Where each triangle went, so that a hit can be turned back into its scene face.
    int index_count = 0;
    for (int k = 0; k < triangles; ++k) {
        if (flat_triangles[k].index >= index_count) index_count = flat_triangles[k].index + 1;
    }
    int* by_index = static_cast<int*>(
        malloc(static_cast<size_t>(index_count > 0 ? index_count : 1) * sizeof(int)));
    if (!by_index) RayOutOfMemory();
    for (int i = 0; i < index_count; ++i) by_index[i] = -1;
    for (int k = 0; k < triangles; ++k) by_index[flat_triangles[k].index] = k;

    flat_nodes[0].parent = -1;
    flat_bsp.nodes = flat_nodes;
    flat_bsp.by_index = by_index;
    flat_bsp.index_count = index_count;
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

}  // namespace
