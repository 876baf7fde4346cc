// fuzz/trace_scene.h: what an imported scene goes on to in the program, in small.
#pragma once
#include "raytrace/raytrace.h"
#include "scene/scene.h"

// Builds the box tree and casts rays from the first vertex of up to 64 faces a mesh along its
// normal, as the shadowed pass casts them.
inline void TraceSome(const Scene& scene) {
    BuildBsp();
    for (int m = 0; m < scene.mesh_count; ++m) {
        const SceneMesh& mesh = scene.meshes[m];
        for (int f = 0; f < mesh.face_count && f < 64; ++f) {
            const int v = mesh.faces[f].vertices[0];
            Ray ray;
            for (int k = 0; k < 3; ++k) {
                ray.origin[k] = mesh.points[v][k];
                ray.dir[k] = mesh.normals[v][k];
            }
            QueryRay(&ray, 1e30, nullptr);
        }
    }
}
