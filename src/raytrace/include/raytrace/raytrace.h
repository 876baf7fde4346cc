// raytrace/raytrace.h: triangles, the box tree over them, and occlusion queries.
//
// All state is process-wide: the driver resets it before the scene import, the import adds one
// object per triangle, BuildBsp turns the object list into a tree, the shadowed transfer pass
// queries it, and FreeRayObjects releases it.
#pragma once
#include "raytrace/tolerances.h"

struct Ray {
    double origin[3];
    double dir[3];  // not normalised here; distances are in multiples of its length
};

struct RayObject;
struct BspChildren;

// Returns 1 and writes the hit distance when the ray hits the object, 0 otherwise.
typedef int (*IntersectRoutine)(const RayObject* object, const Ray* ray, double* t);

const int KIND_NODE = 1;
const int KIND_TRIANGLE = 2;

// Triangle objects and tree nodes share this layout, told apart by kind, so that a list may
// hold both and code can read next, kind, lo and hi without knowing which it has.
struct RayObject {
    RayObject* next;
    int kind;
    IntersectRoutine intersect;  // triangles only
    BspChildren* children;       // nodes only
    double lo[3];
    double hi[3];
    double corner0[3];
    double corner1[3];
    double corner2[3];
    double normal[3];
    double plane_d;
    int u_axis;
    int v_axis;
    int index;  // triangles only: how many AddTriangle calls came before this one's
};
typedef RayObject BspNode;

struct BspChildren {
    int count;         // 2 to 4
    RayObject* first;  // chained through next; the last child's next is null
};

extern RayObject* object_list;  // the tree's root once BuildBsp has run
extern int object_count;        // objects plus nodes created
// AddTriangle calls since the reset, counting those whose triangle had to be left out, so that
// a triangle's index is the number of the scene face it was made from.
extern int added_triangle_count;
extern double axis_table[3][3];

// Build state, meaningful only while BuildBsp runs.
extern int top_count;
extern int split_axis;
extern double split_value;

void ResetRayTracer();
void AddTriangle(double x0, double y0, double z0, double x1, double y1, double z1, double x2,
                 double y2, double z2);
int IntersectTriangle(const RayObject* object, const Ray* ray, double* t);
void FreeRayObjects();

// Builds the tree over the object list, then its flattened copy for the queries, on one thread.
void BuildBsp();
// The same on threads threads (0: one per core); the trees are the same for every count.
void BuildBsp(int threads);
int Subdivide(RayObject** link, int n);
void FindAxis(RayObject* first, int n);

// The tree that BuildBsp made, flattened into two arrays for the queries: the nodes, each with
// its children's boxes side by side (so a node is opened without visiting its children), and
// the triangles' intersection data. It holds the same boxes and triangles as the tree, so a
// walk over it gives the same answers from the same arithmetic.
struct alignas(64) FlatNode {
    double lo[3][4];  // lo[axis][slot]: lower corner of the box of the child in that slot
    double hi[3][4];
    int child[4];     // >= 0: a node's index; < 0: -1 - a triangle's index
    int count;        // children in use, 2 to 4
    int parent;       // 4 x the parent's index + this node's slot in it; -1 for the root
};

struct FlatTriangle {
    double normal[3];
    double plane_d;
    double corner0[3];
    double corner1[3];
    double corner2[3];
    int u_axis;
    int v_axis;
    int parent;  // 4 x the parent's index + this triangle's slot in it
    int index;   // as RayObject::index
};

struct FlatBsp {
    FlatNode* nodes;  // node 0 is the root
    int node_count;
    FlatTriangle* triangles;
    int triangle_count;
    double root_lo[3];
    double root_hi[3];
    int stack_slots;  // enough pending entries for any walk from the root
    int* by_index;    // by_index[RayObject::index]: position in triangles, or -1
    int index_count;  // entries of by_index
    unsigned generation;  // changes whenever the arrays are released, so copies can tell
};

// Empty unless the root is a node, and, beside a query tree, until EnsureFlatBsp has made it.
// Released by FreeRayObjects.
extern FlatBsp flat_bsp;

// Flattens the tree under object_list; BuildBsp calls it when there is no query tree. Ends the
// process with the ray tracer's out-of-memory message when the arrays cannot be had.
void FlattenBsp();
// Leaves the flattening of a tree of nodes to the first EnsureFlatBsp; BuildBsp calls it beside a
// query tree, which answers most rays without the arrays.
void DeferFlatBsp();
// Makes the deferred arrays, once, whichever thread asks first; every walk over them asks before
// it reads them. Safe to call from several threads at once.
void EnsureFlatBsp();
// Whether the flattened tree is there or deferred. Safe to call from several threads at once.
bool FlatBspAvailable();
void FreeFlatBsp();
// QueryRay's answer for a null excluded entry, from the flattened tree, which must be built or
// deferred.
// Safe to call from several threads at once.
int QueryFlatBsp(const Ray* ray, double limit);

struct PqEntry {
    double key;
    RayObject* entry;
};

// Binary min-heap with 1-based slots; slot 0 is unused. It grows as needed, so a query never
// runs out of room.
struct PriorityQueue {
    PqEntry* slots;
    int count;
    int capacity;  // number of slots, slot 0 included
};

// The queue that every best-first query reuses, so that queries do not allocate; released,
// like the tree, by FreeRayObjects.
extern PriorityQueue query_queue;

// The ray tracer's fatal errors end the process with this status (see fatal_error.h).
const int RAY_FATAL_STATUS = 1;

// 1 when the ray hits a triangle (other than excluded or below it) at 0.001 <= t < limit.
// Stops at the first such triangle. Without an excluded entry it walks the flattened tree and
// may be called from several threads at once; with one it walks the records best-first, using
// query_queue, from one thread only.
int QueryRay(const Ray* ray, double limit, const RayObject* excluded);
// QueryRay with no excluded entry for count rays from one origin, the directions side by side
// (x, y and z of each in turn): blocked[k] is QueryRay's answer for ray k. Quicker than one by
// one, as the rays share what depends on the origin. Safe to call from several threads at once.
void QueryRaysFrom(const double origin[3], const double* directions, int count, double limit,
                   unsigned char* blocked);
// A ray direction with what the walks need of the direction alone, worked out once for rays
// from many origins: the shadowed pass casts the same sample directions from every vertex.
struct RayDirection {
    double dir[3];
    double inv[3];  // 1 / each component, 0 for a component that is 0
    int axes;       // a bit for each component that is not 0; -1 when the query tree cannot take it
};
void PrepareRayDirection(const double dir[3], RayDirection* prepared);
// QueryRaysFrom for the count rays from origin along prepared[which[k]]: blocked[k] is
// QueryRay's answer for ray k. Safe to call from several threads at once.
void QueryRaysAlong(const double origin[3], const RayDirection* prepared, const int* which,
                    int count, double limit, unsigned char* blocked);
void ClipAndEnqueue(RayObject* entry, double limit, const double origin[3], const double dir[3],
                    PriorityQueue* queue);
void PqInsert(double key, RayObject* entry, PriorityQueue* queue);
void PqRemoveMin(PriorityQueue* queue, double* key, RayObject** entry);
