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

// What a part of the build changed, added to the globals once the part's threads are done.
struct BuildTally {
    int top_change = 0;  // to top_count
    int nodes = 0;       // to object_count
    bool out_of_memory = false;
};

// Replaces the n entries after link by one node holding them, in the same order; false, with
// nothing changed, when the memory for the node cannot be had.
bool MakeNode(RayObject** link, int n, BuildTally* tally) {
    RayObject* node = static_cast<RayObject*>(calloc(1, sizeof(RayObject)));
    BspChildren* children = static_cast<BspChildren*>(calloc(1, sizeof(BspChildren)));
    if (!node || !children) {
        free(node);
        free(children);
        return false;
    }
    node->kind = KIND_NODE;
    node->children = children;
    children->count = n;
    children->first = *link;
    tally->top_change += 1 - n;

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
    ++tally->nodes;
    return true;
}

// FindAxis's choice, given back rather than kept in the globals.
void MeanAxis(const RayObject* first, int n, int* axis_out, double* value_out) {
    double lo[3] = {1e10, 1e10, 1e10};
    double hi[3] = {-1e10, -1e10, -1e10};
    double sum[3] = {0.0, 0.0, 0.0};
    const RayObject* entry = first;
    for (int visited = 0; visited < n; ++visited) {
        if (!entry) {
            RayFatalError(stderr, "NULL top in FindAxis, count = %ld\n",
                          static_cast<long>(n - visited - 1));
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
    *axis_out = axis;
    *value_out = sum[axis] / n;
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

// Below; one pass of the build over the n entries after link.
int SubdividePass(RayObject** link, int n, int threads);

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
    // nodes of its own. The box tree's build ends the run on this thread when it runs out of
    // memory, just as on one thread; a query tree short of memory is left out, as ever. The box
    // tree takes a share of the threads, for the halves of its first passes' large splits.
    const int box_threads = std::max(1, std::min(4, count / 4));
    QueryTree* made = nullptr;
    std::thread beside;
    if (listed && count > 1) {
        try {
            beside = std::thread([&] {
                made = BuildQueryTree(triangles.data(), listed_count,
                                      std::max(1, count - box_threads));
            });
        } catch (const std::system_error&) {
        } catch (const std::bad_alloc&) {
        }
    }
    top_count = object_count;
    while (SubdividePass(&object_list, top_count, box_threads)) {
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

namespace {

// Below this many entries a pass's two halves are built on one thread: a thread would cost
// more than it saves.
const int THREADED_ENTRIES = 8192;

RayObject* LastOf(RayObject* first) {
    while (first->next) first = first->next;
    return first;
}

// Subdivide on up to threads threads: the two halves of a large split lie apart in the list
// and are built side by side, each ended by a null link meanwhile, then joined again. The
// tree is the same for any thread count.
int SubdivideOn(RayObject** link, int n, int threads, BuildTally* tally) {
    if (n <= 1 || tally->out_of_memory) return 0;
    if (n <= 4) {
        if (!MakeNode(link, n, tally)) tally->out_of_memory = true;
        return 0;
    }

    int axis = 0;
    double value = 0.0;
    MeanAxis(*link, n, &axis, &value);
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

    if (threads > 1 && n >= THREADED_ENTRIES) {
        RayObject* upper_first = upper.first;
        RayObject* lower_first = lower.first;
        upper.last->next = nullptr;
        lower.last->next = nullptr;
        BuildTally upper_tally;
        const int upper_threads = threads / 2;
        auto build_upper = [&] {
            SubdivideOn(&upper_first, upper.count, upper_threads, &upper_tally);
        };
        std::thread beside;
        bool started = false;
        try {
            beside = std::thread(build_upper);
            started = true;
        } catch (const std::system_error&) {
        } catch (const std::bad_alloc&) {
        }
        // Without a thread the upper half is built here, as on one thread.
        if (!started) build_upper();
        SubdivideOn(&lower_first, lower.count, threads - upper_threads, tally);
        if (beside.joinable()) beside.join();
        tally->top_change += upper_tally.top_change;
        tally->nodes += upper_tally.nodes;
        tally->out_of_memory = tally->out_of_memory || upper_tally.out_of_memory;
        *link = upper_first;
        LastOf(upper_first)->next = lower_first;
        LastOf(lower_first)->next = rest;
        return 1;
    }

    *link = upper.first;
    upper.last->next = lower.first;
    lower.last->next = rest;

    SubdivideOn(&upper.last->next, lower.count, 1, tally);
    SubdivideOn(link, upper.count, 1, tally);
    return 1;
}

// One pass of the build; the tree cannot be built without its nodes, and rays through a
// partial tree would miss, so running out of memory ends the run, on the calling thread.
int SubdividePass(RayObject** link, int n, int threads) {
    BuildTally tally;
    const int more = SubdivideOn(link, n, threads, &tally);
    if (tally.out_of_memory) RayOutOfMemory();
    top_count += tally.top_change;
    object_count += tally.nodes;
    return more;
}

}  // namespace

int Subdivide(RayObject** link, int n) { return SubdividePass(link, n, 1); }

void FindAxis(RayObject* first, int n) { MeanAxis(first, n, &split_axis, &split_value); }
