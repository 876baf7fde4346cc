// raytrace/bsp_build.cpp: groups the object list into a tree of boxes, bottom-up in passes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "common/thread_count.h"
#include "fatal_error.h"
#include "query_tree.h"
#include "raytrace/raytrace.h"

int top_count = 0;
int split_axis = 0;
double split_value = 0.0;

namespace {

// Replaces the n entries after link by one node holding them, in the same order.
void MakeNode(RayObject** link, int n) {
    // The tree cannot be built without the node; rays through a partial tree would miss.
    RayObject* node = static_cast<RayObject*>(calloc(1, sizeof(RayObject)));
    if (!node) RayOutOfMemory();
    BspChildren* children = static_cast<BspChildren*>(calloc(1, sizeof(BspChildren)));
    if (!children) RayOutOfMemory();
    node->kind = KIND_NODE;
    node->children = children;
    children->count = n;
    children->first = *link;
    top_count = top_count - n + 1;

    RayObject* last = *link;
    for (int i = 1; i < n; ++i) last = last->next;
    node->next = last->next;
    last->next = nullptr;
    *link = node;

    for (int k = 0; k < 3; ++k) {
        double lo = 1e10;
        double hi = -1e10;
        for (const RayObject* child = children->first; child; child = child->next) {
            if (child->lo[k] < lo) lo = child->lo[k];
            if (child->hi[k] > hi) hi = child->hi[k];
        }
        node->lo[k] = lo;
        node->hi[k] = hi;
    }
    ++object_count;
}

// A group built by pushing entries at its front; last is the first entry pushed.
struct Group {
    RayObject* first = nullptr;
    RayObject* last = nullptr;
    int count = 0;
};

void Push(Group* group, RayObject* entry) {
    if (!group->first) group->last = entry;
    entry->next = group->first;
    group->first = entry;
    ++group->count;
}

// Moves half of from's entries, from its front, to the front of to, so neither is empty.
void MoveHalf(Group* from, Group* to, int n) {
    for (int i = 0; i < n / 2; ++i) {
        RayObject* entry = from->first;
        from->first = entry->next;
        --from->count;
        Push(to, entry);
    }
}

}  // namespace

void BuildBsp() { BuildBsp(1); }

void BuildBsp(int threads) {
    const int count = ThreadCount(threads);
    // The query tree numbers the triangles in the order they were added; the list holds them
    // newest first, and the build below rearranges it. Without memory for the list the
    // queries keep to the flattened tree.
    std::vector<const RayObject*> triangles;
    bool listed = true;
    try {
        for (const RayObject* entry = object_list; entry; entry = entry->next) triangles.push_back(entry);
        std::reverse(triangles.begin(), triangles.end());
    } catch (const std::bad_alloc&) {
        listed = false;
    }
    const int listed_count = static_cast<int>(triangles.size());
    // With threads to spare the query tree is built beside the box tree: it reads only the
    // triangles' geometry, and the box tree's build changes only their next links and makes
    // nodes of its own. The box tree stays on this thread, so that running out of memory for
    // it ends the run just as on one thread; a query tree short of memory is left out, as ever.
    QueryTree* made = nullptr;
    std::thread beside;
    if (listed && count > 1) {
        try {
            beside = std::thread(
                [&] { made = BuildQueryTree(triangles.data(), listed_count, count - 1); });
        } catch (const std::system_error&) {
        } catch (const std::bad_alloc&) {
        }
    }
    top_count = object_count;
    while (Subdivide(&object_list, top_count)) {
    }
    const bool node_root = object_list && object_list->kind == KIND_NODE;
    if (beside.joinable()) {
        beside.join();
    } else if (listed && node_root) {
        made = BuildQueryTree(triangles.data(), listed_count, count);
    }
    // There is a query tree only over a tree of nodes, as on one thread. Beside it the
    // flattened tree answers only the rays it declines, which most runs never cast, so the
    // arrays (some 250 bytes a triangle) are made when the first such ray comes.
    if (made && node_root) {
        DeferFlatBsp();
        query_tree = made;
    } else {
        FreeQueryTree(made);
        FlattenBsp();
    }
}

int Subdivide(RayObject** link, int n) {
    if (n <= 1) return 0;
    if (n <= 4) {
        MakeNode(link, n);
        return 0;
    }

    FindAxis(*link, n);
    const int axis = split_axis;
    const double value = split_value;
    Group lower;
    Group upper;
    RayObject* entry = *link;
    for (int i = 0; i < n; ++i) {
        RayObject* following = entry->next;
        // Doubled centres: comparing lo + hi saves halving every entry.
        if (entry->lo[axis] + entry->hi[axis] < value) {
            Push(&lower, entry);
        } else {
            Push(&upper, entry);
        }
        entry = following;
    }
    RayObject* rest = entry;
    // Centres that all fall on one side (equal, or differing only by rounding) would never
    // split; halving keeps every pass shrinking the list.
    if (lower.count == 0) MoveHalf(&upper, &lower, n);
    if (upper.count == 0) MoveHalf(&lower, &upper, n);

    *link = upper.first;
    upper.last->next = lower.first;
    lower.last->next = rest;

    Subdivide(&upper.last->next, lower.count);
    Subdivide(link, upper.count);
    return 1;
}

void FindAxis(RayObject* first, int n) {
    double lo[3] = {1e10, 1e10, 1e10};
    double hi[3] = {-1e10, -1e10, -1e10};
    double sum[3] = {0.0, 0.0, 0.0};
    const RayObject* entry = first;
    for (int visited = 0; visited < n; ++visited) {
        if (!entry) {
            RayFatalError(stderr, "NULL top in FindAxis, count = %ld\n", static_cast<long>(n - visited - 1));
        }
        for (int a = 0; a < 3; ++a) {
            const double c = entry->lo[a] + entry->hi[a];
            if (c < lo[a]) lo[a] = c;
            if (c > hi[a]) hi[a] = c;
            sum[a] += c;
        }
        entry = entry->next;
    }
    int axis = 0;
    if (hi[1] - lo[1] > hi[0] - lo[0]) axis = 1;
    if (hi[2] - lo[2] > hi[axis] - lo[axis]) axis = 2;
    split_axis = axis;
    split_value = sum[axis] / n;
}
