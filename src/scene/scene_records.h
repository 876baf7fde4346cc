// scene/scene_records.h: the allocation of a Scene's records, shared by the 3DS import and the
// conversion of the other formats' flat scenes, so that both build the same records and fail
// with the same messages.
#pragma once
#include <cstddef>
#include <cstdlib>

#include "scene/scene.h"

// Zero-filled array of count records; calloc(0) may give null, which is no failure here.
template <typename T>
bool Allocate(T** out, size_t count) {
    *out = static_cast<T*>(calloc(count, sizeof(T)));
    return *out != nullptr || count == 0;
}

// Prints the message as a line and returns -1.
int ReportFailure(const char* message);

// Each allocates count zero-filled records of the scene and sets their count. Returns 1, or -1
// after printing why; the scene's records are left for FreeScene either way.
int AllocateCameras(Scene* scene, size_t count);
int AllocateLights(Scene* scene, size_t count);
// With the materials go their lookup and the default material of faces that name none.
int AllocateMaterials(Scene* scene, size_t count);
int AllocateMeshes(Scene* scene, size_t count);

// The mesh's own copy of the first length characters of name. Returns 1, or -1 after printing
// why.
int CopyMeshName(SceneMesh* mesh, const char* name, size_t length);
// The faces, points, normals and coefficient vectors for the mesh's vertex and face counts, all
// zero. Returns 1, or -1 after printing why.
int AllocateMeshArrays(SceneMesh* mesh, int coeff_count);
