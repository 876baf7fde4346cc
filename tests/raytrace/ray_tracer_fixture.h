// tests/raytrace/ray_tracer_fixture.h: the shared fixture and builders of the ray-tracer tests.
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <thread>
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

struct Query {
    Ray ray;
    double limit;
};

// A direction drawn evenly over the sphere.
inline Point RandomUnit(std::mt19937* rng) {
    std::normal_distribution<double> normal(0.0, 1.0);
    Point d = {{normal(*rng), normal(*rng), normal(*rng)}};
    const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    for (double& x : d) x /= length;
    return d;
}

// QueryRay's answers to the queries on each of threads threads at once. Each thread goes
// through the rays from another start, so that they interleave.
inline std::vector<std::vector<int>> AnswersOnThreads(const std::vector<Query>& queries,
                                                      int threads) {
    std::vector<std::vector<int>> answers(threads, std::vector<int>(queries.size()));
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            const size_t n = queries.size();
            for (size_t k = 0; k < n; ++k) {
                const size_t i = (k + t * n / threads) % n;
                answers[t][i] = QueryRay(&queries[i].ray, queries[i].limit, nullptr);
            }
        });
    }
    for (std::thread& thread : running) thread.join();
    return answers;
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
