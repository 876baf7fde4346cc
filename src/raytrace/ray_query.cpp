// raytrace/ray_query.cpp: does a ray hit any triangle before a distance? Through the flattened
// tree, or best-first through the records when an entry is excluded.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "fatal_error.h"
#include "query_tree.h"
#include "raytrace/raytrace.h"
#include "raytrace/tolerances.h"
#include "slab_test.h"

// Answers whether rays are blocked, one at a time or in batches from a shared origin. QueryRay
// tests a lone triangle directly; for a tree with no exclusion it asks query_tree first, if there
// is one, and leaves declined rays to QueryFlatBsp. Otherwise it walks the records best-first:
// ClipAndEnqueue puts boxes on a heap and PqRemoveMin hands back the smallest key. The batch calls
// take the same routes but choose once per batch. The heap is this one global queue, so one walk
// must end before another starts.
PriorityQueue query_queue = {nullptr, 0, 0};

namespace {

// The first allocation fits the old fixed queue, which few rays ever exceed.
const int INITIAL_QUEUE_SLOTS = 128;

// Makes room for one more entry, doubling the slots when they are full.
void Reserve(PriorityQueue* queue, int count) {
    // The heap is 1-based and slot 0 stays unused, so holding count entries takes count + 1 slots.
    // With 128 slots a count of 127 still fits, while 128 doubles them to 256.
    if (count < queue->capacity) return;
    int capacity = queue->capacity < INITIAL_QUEUE_SLOTS ? INITIAL_QUEUE_SLOTS : queue->capacity;
    while (capacity <= count) {
        // The largest value still doubled is 1 << 29, giving 1 << 30; one more doubling would
        // overflow an int.
        if (capacity > (1 << 29)) RayOutOfMemory();
        capacity *= 2;
    }
    // On null slots realloc allocates afresh, so the queue also works on first use and after
    // FreeRayObjects. The block may move, so pointers into the old slots must not be kept across
    // this call.
    PqEntry* slots =
        static_cast<PqEntry*>(realloc(queue->slots, static_cast<size_t>(capacity) * sizeof(PqEntry)));
    if (!slots) RayOutOfMemory();
    queue->slots = slots;
    queue->capacity = capacity;
}

void Swap(PqEntry* a, PqEntry* b) {
    const PqEntry kept = *a;
    *a = *b;
    *b = kept;
}

}  // namespace

int QueryRay(const Ray* ray, double limit, const RayObject* excluded) {
    RayObject* root = object_list;
    if (!root) return 0;
    // A lone triangle is its own tree.
    if (root->kind != KIND_NODE) {
        double t;
        return root->intersect(root, ray, &t);
    }
    if (!excluded && FlatBspAvailable()) {
        if (query_tree) {
            const int blocked = QueryTreeOccluded(query_tree, ray, limit);
            if (blocked != QUERY_TREE_DECLINED) return blocked;
        }
        return QueryFlatBsp(ray, limit);
    }

    const double origin[3] = {ray->origin[0], ray->origin[1], ray->origin[2]};
    const double dir[3] = {ray->dir[0], ray->dir[1], ray->dir[2]};
    PriorityQueue* queue = &query_queue;
    Reserve(queue, 1);
    queue->count = 0;
    int hit = 0;

    // If the ray misses the root's box nothing is queued, the loop is skipped and the answer is 0.
    ClipAndEnqueue(root, limit, origin, dir, queue);
    // No queued key exceeds the limit, so the search goes on until a triangle is hit below it;
    // the caller asks only whether one is, so the first answers.
    while (queue->count != 0) {
        double key;
        RayObject* entry;
        PqRemoveMin(queue, &key, &entry);
        if (entry->kind == KIND_NODE) {
            for (RayObject* child = entry->children->first; child; child = child->next) {
                // The exclusion is by pointer, so excluding a node would leave out everything
                // below it.
                if (child != excluded) ClipAndEnqueue(child, limit, origin, dir, queue);
            }
        } else {
            double t;
            // The key belongs to the box, not the triangle, so the true distance must still be
            // compared. A hit exactly at the limit does not count.
            if (entry->intersect(entry, ray, &t) && t < limit) {
                hit = 1;
                break;
            }
        }
    }
    // An early hit leaves entries behind; they are dropped here, while the slots stay allocated
    // for the next query.
    queue->count = 0;
    return hit;
}

void QueryRaysFrom(const double origin[3], const double* directions, int count, double limit,
                   unsigned char* blocked) {
    Ray ray;
    for (int i = 0; i < 3; ++i) ray.origin[i] = origin[i];
    const RayObject* root = object_list;
    const bool tree = root && root->kind == KIND_NODE && FlatBspAvailable() && query_tree;
    if (tree) {
        // The output bytes first hold the tree's signed answers, so that a declined ray can be
        // recognised. The loop below overwrites each declined one with a final answer.
        signed char* answers = reinterpret_cast<signed char*>(blocked);
        QueryTreeOccludedFrom(query_tree, origin, directions, count, limit, answers);
        for (int k = 0; k < count; ++k) {
            if (answers[k] != QUERY_TREE_DECLINED) continue;
            for (int i = 0; i < 3; ++i) ray.dir[i] = directions[3 * k + i];
            blocked[k] = static_cast<unsigned char>(QueryFlatBsp(&ray, limit));
        }
        return;
    }
    for (int k = 0; k < count; ++k) {
        for (int i = 0; i < 3; ++i) ray.dir[i] = directions[3 * k + i];
        blocked[k] = static_cast<unsigned char>(QueryRay(&ray, limit, nullptr));
    }
}

void PrepareRayDirection(const double dir[3], RayDirection* prepared) {
    prepared->axes = 0;
    for (int i = 0; i < 3; ++i) {
        const double d = dir[i];
        prepared->dir[i] = d;
        prepared->inv[i] = 0.0;
        // An unusable component sets axes to -1, and the check below keeps later components from
        // adding bits to it. Otherwise bit i marks a nonzero component: (0, 2, -4) gives inverses
        // 0, 0.5, -0.25 and axes 6.
        if (!std::isfinite(d) || (d != 0.0 && std::fabs(d) < SMALLEST_COMPONENT)) {
            prepared->axes = -1;
        } else if (d != 0.0) {
            prepared->inv[i] = 1.0 / d;
            if (prepared->axes >= 0) prepared->axes |= 1 << i;
        }
    }
}

void QueryRaysAlong(const double origin[3], const RayDirection* prepared, const int* which,
                    int count, double limit, unsigned char* blocked) {
    Ray ray;
    for (int i = 0; i < 3; ++i) ray.origin[i] = origin[i];
    const RayObject* root = object_list;
    const bool tree = root && root->kind == KIND_NODE && FlatBspAvailable() && query_tree;
    if (tree) {
        signed char* answers = reinterpret_cast<signed char*>(blocked);
        QueryTreeOccludedAlong(query_tree, origin, prepared, which, count, limit, answers);
        for (int k = 0; k < count; ++k) {
            if (answers[k] != QUERY_TREE_DECLINED) continue;
            // Answers are stored by position in which, not by direction number: with which = {4,
            // 0}, blocked[0] belongs to prepared[4].
            for (int i = 0; i < 3; ++i) ray.dir[i] = prepared[which[k]].dir[i];
            blocked[k] = static_cast<unsigned char>(QueryFlatBsp(&ray, limit));
        }
        return;
    }
    for (int k = 0; k < count; ++k) {
        for (int i = 0; i < 3; ++i) ray.dir[i] = prepared[which[k]].dir[i];
        blocked[k] = static_cast<unsigned char>(QueryRay(&ray, limit, nullptr));
    }
}

void ClipAndEnqueue(RayObject* entry, double limit, const double origin[3], const double dir[3],
                    PriorityQueue* queue) {
    double lo[3];
    double hi[3];
    double inv[3] = {0.0, 0.0, 0.0};
    unsigned axes = 0;
    for (int i = 0; i < 3; ++i) {
        lo[i] = entry->lo[i] - origin[i];
        hi[i] = entry->hi[i] - origin[i];
        // A ray parallel to a slab is not tested against it.
        if (dir[i] == 0.0) continue;
        // Offsets from the origin times this inverse give distances along the ray. A slab from 2
        // to 6, origin 1 and direction 0.5 give offsets 1 and 5, inverse 2, and distances 2 and
        // 10.
        inv[i] = 1.0 / dir[i];
        axes |= 1u << i;
    }
    double key;
    if (ClipOffsetSlabs(lo, hi, inv, axes, limit, &key)) PqInsert(key, entry, queue);
}

void PqInsert(double key, RayObject* entry, PriorityQueue* queue) {
    const int count = queue->count + 1;
    // This must come before slots is read, since growing may move the array.
    Reserve(queue, count);
    queue->count = count;
    PqEntry* slots = queue->slots;
    slots[count].key = key;
    slots[count].entry = entry;
    // Strictly smaller only: an entry never rises above one with an equal key.
    for (int i = count; i > 1 && slots[i].key < slots[i / 2].key; i /= 2) Swap(&slots[i], &slots[i / 2]);
}

void PqRemoveMin(PriorityQueue* queue, double* key, RayObject** entry) {
    if (queue->count == 0) RayFatalError(stdout, " Priority queue is empty, dying...\n\n");
    PqEntry* slots = queue->slots;
    *key = slots[1].key;
    *entry = slots[1].entry;
    // The last entry fills the root and then sinks. Keys 1, 3, 2, 7 lose the 1, 7 moves to the top
    // and changes places with 2, leaving 2, 3, 7. With a single entry this copies it onto itself
    // and the queue ends empty.
    slots[1] = slots[queue->count];
    --queue->count;
    const int count = queue->count;
    if (count < 2) return;
    int i = 1;
    while (2 * i <= count) {
        int c = 2 * i;
        // Equal keys take the right child.
        if (c != count && !(slots[c].key < slots[c + 1].key)) c = c + 1;
        if (!(slots[i].key > slots[c].key)) break;
        Swap(&slots[i], &slots[c]);
        i = c;
    }
}
