// Placeholder until the ray tracer lands.
#include "raytrace/raytrace.h"
// Defines the ray tracer's shared state with bodies that store no triangle and build no tree, so
// object_list stays null here.
RayObject* object_list = nullptr;
int object_count = 0;
double axis_table[3][3];
int top_count = 0;
int split_axis = 0;
double split_value = 0.0;
void ResetRayTracer() { object_count = 0; }
void AddTriangle(double, double, double, double, double, double, double, double, double) {}
int IntersectTriangle(const RayObject*, const Ray*, double*) { return 0; }
void FreeRayObjects() {}
void BuildBsp() {}
int Subdivide(RayObject**, int) { return 0; }
void FindAxis(RayObject*, int) {}
// Zero means nothing is hit, so every ray counts as unblocked whatever its limit.
int QueryRay(const Ray*, double, const RayObject*) { return 0; }
void ClipAndEnqueue(RayObject*, double, const double*, const double*, PriorityQueue*) {}
void PqInsert(double, RayObject*, PriorityQueue*) {}
// Writes neither key nor entry; both keep the caller's values.
void PqRemoveMin(PriorityQueue*, double*, RayObject**) {}
