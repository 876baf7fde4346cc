// tests/raytrace/ray_tracer_fixture.h: the shared fixture and builders of the ray-tracer tests.
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "raytrace/raytrace.h"

using Point = std::array<double, 3>;

// The ray tracer is process-wide state: every test starts and ends with it empty.
class RayTracerTest : public ::testing::Test {
  protected:
    void SetUp() override { ResetRayTracer(); }
    void TearDown() override { FreeRayObjects(); }
};

inline RayObject* AddTriangleAt(const Point& a, const Point& b, const Point& c) {
    AddTriangle(a[0], a[1], a[2], b[0], b[1], b[2], c[0], c[1], c[2]);
    return object_list;
}

inline Ray MakeRay(const Point& origin, const Point& dir) {
    Ray ray;
    for (int i = 0; i < 3; ++i) {
        ray.origin[i] = origin[i];
        ray.dir[i] = dir[i];
    }
    return ray;
}

// The entries of a node's child list, in list order.
inline std::vector<RayObject*> ChildrenOf(const RayObject* node) {
    std::vector<RayObject*> out;
    for (RayObject* child = node->children->first; child; child = child->next) out.push_back(child);
    return out;
}

// Ends the process's chances of getting more memory: caps the address space at its current
// size and takes whatever the heap still has free. For death tests only (the child keeps it).
void ExhaustHeap();

// True when AddressSanitizer owns the address space, so that ExhaustHeap cannot work.
bool SanitizerBuild();
