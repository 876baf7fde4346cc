// raytrace/raytrace.h: triangles, the box tree over them, and occlusion queries.
//
// All state is process-wide: the driver resets it before the scene import, the import adds one
// object per triangle, BuildBsp turns the object list into a tree, the shadowed transfer pass
// queries it, and FreeRayObjects releases it.
#pragma once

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

// A ray starts on the surface it leaves; nearer hits are its own triangles.
const double RAY_MIN_DISTANCE = 0.001;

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
};
typedef RayObject BspNode;

struct BspChildren {
    int count;         // 2 to 4
    RayObject* first;  // chained through next; the last child's next is null
};

extern RayObject* object_list;  // the tree's root once BuildBsp has run
extern int object_count;        // objects plus nodes created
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

void BuildBsp();
int Subdivide(RayObject** link, int n);
void FindAxis(RayObject* first, int n);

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

// The queue that every query reuses, so that queries do not allocate; released, like the
// tree, by FreeRayObjects.
extern PriorityQueue query_queue;

// The ray tracer's fatal errors end the process with this status.
const int RAY_FATAL_STATUS = 1;

// 1 when the ray hits a triangle (other than excluded or below it) at 0.001 <= t < limit.
int QueryRay(const Ray* ray, double limit, const RayObject* excluded);
void ClipAndEnqueue(RayObject* entry, double limit, const double origin[3], const double dir[3],
                    PriorityQueue* queue);
void PqInsert(double key, RayObject* entry, PriorityQueue* queue);
void PqRemoveMin(PriorityQueue* queue, double* key, RayObject** entry);
