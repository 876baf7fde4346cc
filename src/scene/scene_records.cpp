// scene/scene_records.cpp: the allocation of a Scene's records.
#include "scene_records.h"

#include <cstdio>
#include <cstring>

#include "textured_corners.h"

namespace {

void SetDefaultMaterial(SceneMaterial* material) {
    material->index = -1;
    for (int k = 0; k < 3; ++k) {
        material->ambient[k] = 0.2;
        material->diffuse[k] = 0.8;
        material->specular[k] = 0.0;
    }
    material->shininess = 0.0;
}

// The count is set only once the records exist.
template <typename T>
int AllocateCounted(T** records, int* record_count, size_t count, const char* message) {
    // A count of 0 passes even where calloc gives null, so a scene without lights is a success
    // with a count of 0.
    if (!Allocate(records, count)) return ReportFailure(message);
    *record_count = static_cast<int>(count);
    return 1;
}

}  // namespace

// The fixed -1 lets a caller print and fail in one statement, as in return ReportFailure(...).
int ReportFailure(const char* message) {
    printf("%s\n", message);
    return -1;
}

int AllocateCameras(Scene* scene, size_t count) {
    return AllocateCounted(&scene->cameras, &scene->camera_count, count,
                           " Memory allocation for scene cameras failed!");
}

int AllocateLights(Scene* scene, size_t count) {
    return AllocateCounted(&scene->lights, &scene->light_count, count,
                           " Memory allocation for scene lights failed!");
}

int AllocateMaterials(Scene* scene, size_t count) {
    // The materials and their lookup are parallel arrays under one count. That count is set after
    // both exist, so no loop over it can meet a missing lookup; FreeScene frees the first array
    // even when the second failed.
    if (!Allocate(&scene->materials, count))
        return ReportFailure(" Memory allocation for scene materials failed!");
    if (!Allocate(&scene->material_lookup, count))
        return ReportFailure(" Memory allocation for scene material lookup failed!");
    scene->material_count = static_cast<int>(count);
    SetDefaultMaterial(&scene->default_material);
    return 1;
}

int AllocateMeshes(Scene* scene, size_t count) {
    return AllocateCounted(&scene->meshes, &scene->mesh_count, count,
                           " Memory allocation for scene meshes failed!");
}

int CopyMeshName(SceneMesh* mesh, const char* name, size_t length) {
    // The extra byte stays zero from calloc and ends the string, so name itself needs no
    // terminator: "Box" with length 3 takes 4 bytes.
    if (!Allocate(&mesh->name, length + 1))
        return ReportFailure(" Memory allocation for scene meshes name failed!");
    memcpy(mesh->name, name, length);
    return 1;
}

// Reads vertex_count and face_count from the mesh, so the caller must set both first. The
// interreflected vectors are not made here; they stay as they are until AllocateInterreflected.
int AllocateMeshArrays(SceneMesh* mesh, int coeff_count) {
    const size_t vertices = static_cast<size_t>(mesh->vertex_count);
    const size_t coeffs = static_cast<size_t>(coeff_count);
    if (!Allocate(&mesh->faces, static_cast<size_t>(mesh->face_count)))
        return ReportFailure(" Memory allocation for scene meshes faces failed!");
    if (!Allocate(&mesh->points, vertices))
        return ReportFailure(" Memory allocation for scene meshes points failed!");
    if (!Allocate(&mesh->normals, vertices))
        return ReportFailure(" Memory allocation for scene meshes normals failed!");
    if (!Allocate(&mesh->unshadowed, vertices)) {
        return ReportFailure(
            " Memory allocation for scene meshes diffuse unshadowed SH coefficients failed!");
    }
    if (!Allocate(&mesh->shadowed, vertices)) {
        return ReportFailure(
            " Memory allocation for scene meshes diffuse shadowed SH coefficients failed!");
    }
    // The outer arrays start zero-filled, so when vertex 5 fails, the entries after it are still
    // null and FreeScene can pass each of them to free.
    for (size_t v = 0; v < vertices; ++v) {
        if (!Allocate(&mesh->unshadowed[v], coeffs)) {
            return ReportFailure(
                " Memory allocation for scene meshes diffuse unshadowed SH coefficient elements "
                "failed!");
        }
        if (!Allocate(&mesh->shadowed[v], coeffs)) {
            return ReportFailure(
                " Memory allocation for scene meshes diffuse shadowed SH coefficient elements "
                "failed!");
        }
    }
    return 1;
}

// Adds the interreflected vectors to meshes that already have their vertex counts. On failure the
// meshes done so far keep their arrays, which FreeScene releases with the rest.
int AllocateInterreflected(Scene* scene, int coeff_count) {
    const size_t coeffs = static_cast<size_t>(coeff_count);
    for (int m = 0; m < scene->mesh_count; ++m) {
        SceneMesh* mesh = &scene->meshes[m];
        // A mesh that already has the array keeps it and its values; only the call for its
        // textured corners below still runs.
        if (!mesh->interreflected) {
            const size_t vertices = static_cast<size_t>(mesh->vertex_count);
            if (!Allocate(&mesh->interreflected, vertices)) {
                return ReportFailure(
                    " Memory allocation for scene meshes diffuse inter-reflected SH coefficients "
                    "failed!");
            }
            for (size_t v = 0; v < vertices; ++v) {
                if (!Allocate(&mesh->interreflected[v], coeffs)) {
                    return ReportFailure(
                        " Memory allocation for scene meshes diffuse inter-reflected SH "
                        "coefficient elements failed!");
                }
            }
        }
        // This comes after the mesh's own vectors, and its failure is passed on without a further
        // message.
        if (AllocateCornerInterreflected(*scene, mesh, coeff_count) == -1) return -1;
    }
    return 1;
}
