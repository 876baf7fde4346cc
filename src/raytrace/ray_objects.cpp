// raytrace/ray_objects.cpp: the triangle objects, their intersection test and their release.
#include <cmath>
#include <cstdlib>

#include "raytrace/raytrace.h"
#include "triangle_test.h"

RayObject* object_list = nullptr;
int object_count = 0;
int added_triangle_count = 0;
double axis_table[3][3];

namespace {

double Dot(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

}  // namespace

void ResetRayTracer() {
    object_count = 0;
    added_triangle_count = 0;
    for (int k = 0; k < 3; ++k) {
        for (int i = 0; i < 3; ++i) axis_table[k][i] = (i == k) ? 1.0 : 0.0;
    }
}

void AddTriangle(double x0, double y0, double z0, double x1, double y1, double z1, double x2,
                 double y2, double z2) {
    const int index = added_triangle_count++;
    RayObject* object = static_cast<RayObject*>(calloc(1, sizeof(RayObject)));
    // Without memory the triangle is left out; the run can still go on.
    if (!object) return;
    object->kind = KIND_TRIANGLE;
    object->index = index;
    object->intersect = IntersectTriangle;
    object->corner0[0] = x0;
    object->corner0[1] = y0;
    object->corner0[2] = z0;
    object->corner1[0] = x1;
    object->corner1[1] = y1;
    object->corner1[2] = z1;
    object->corner2[0] = x2;
    object->corner2[1] = y2;
    object->corner2[2] = z2;

    const double* c0 = object->corner0;
    const double* c1 = object->corner1;
    const double* c2 = object->corner2;
    const double a[3] = {c0[0] - c1[0], c0[1] - c1[1], c0[2] - c1[2]};
    const double b[3] = {c2[0] - c1[0], c2[1] - c1[1], c2[2] - c1[2]};
    const double n[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    // A triangle of zero area gets a normal that is not a number; no ray ever hits it.
    const double scale = 1.0 / sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    for (int i = 0; i < 3; ++i) object->normal[i] = n[i] * scale;

    const double nx = fabs(object->normal[0]);
    const double ny = fabs(object->normal[1]);
    const double nz = fabs(object->normal[2]);
    // The inside test drops the coordinate along which the plane faces most, so that the
    // projected triangle keeps as much area as it can.
    if (nx >= ny && nx >= nz) {
        object->u_axis = 1;
        object->v_axis = 2;
    } else if (ny >= nx && ny >= nz) {
        object->u_axis = 0;
        object->v_axis = 2;
    } else {
        object->u_axis = 0;
        object->v_axis = 1;
    }
    object->plane_d = -Dot(object->normal, c0);

    const double* corners[3] = {c0, c1, c2};
    for (int k = 0; k < 3; ++k) {
        double lo = 1e10;
        double hi = -1e10;
        for (const double* c : corners) {
            const double p = Dot(c, axis_table[k]);
            if (p < lo) lo = p;
            if (p > hi) hi = p;
        }
        object->lo[k] = lo - BOX_MARGIN;
        object->hi[k] = hi + BOX_MARGIN;
    }

    object->next = object_list;
    object_list = object;
    ++object_count;
}

int IntersectTriangle(const RayObject* object, const Ray* ray, double* t) {
    return TestTriangle(object, ray, t);
}

void FreeRayObjects() {
    // Walk without recursion: a node's children join the front of the pending list.
    RayObject* pending = object_list;
    while (pending) {
        RayObject* entry = pending;
        pending = entry->next;
        if (entry->kind == KIND_NODE && entry->children) {
            RayObject* first = entry->children->first;
            if (first) {
                RayObject* last = first;
                while (last->next) last = last->next;
                last->next = pending;
                pending = first;
            }
            free(entry->children);
        }
        free(entry);
    }
    object_list = nullptr;
    FreeFlatBsp();
    free(query_queue.slots);
    query_queue = PriorityQueue{};
}
