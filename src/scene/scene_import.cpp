// scene/scene_import.cpp: converts a 3DS file read through lib3ds into the program's Scene.
#include <lib3ds/camera.h>
#include <lib3ds/file.h>
#include <lib3ds/light.h>
#include <lib3ds/material.h>
#include <lib3ds/mesh.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "chunk_check.h"
#include "corner_normals.h"
#include "raytrace/raytrace.h"
#include "scene/scene.h"
#include "scene_records.h"
#include "textured_corners.h"

namespace {

// OpenGL's specular exponent stops at 128.
const double MAX_SHININESS = 128.0;

void Widen(double out[3], const float in[3]) {
    out[0] = in[0];
    out[1] = in[1];
    out[2] = in[2];
}

// Releases the lib3ds file after a failure that has been reported, and reports it on.
int Release(Lib3dsFile* file) {
    lib3ds_file_free(file);
    return -1;
}

// Prints the message as a line, releases the lib3ds file and reports the failure.
int Fail(Lib3dsFile* file, const char* message) {
    ReportFailure(message);
    return Release(file);
}

int ImportCameras(Lib3dsFile* file, Scene* scene) {
    int count = 0;
    for (Lib3dsCamera* c = file->cameras; c; c = c->next) ++count;
    if (AllocateCameras(scene, static_cast<size_t>(count)) == -1) return Release(file);
    int i = 0;
    for (Lib3dsCamera* c = file->cameras; c; c = c->next, ++i) {
        SceneCamera* out = &scene->cameras[i];
        Widen(out->position, c->position);
        Widen(out->target, c->target);
        out->roll = c->roll;
        out->fov = c->fov;
    }
    return 1;
}

int ImportLights(Lib3dsFile* file, Scene* scene) {
    int count = 0;
    for (Lib3dsLight* l = file->lights; l; l = l->next) ++count;
    if (AllocateLights(scene, static_cast<size_t>(count)) == -1) return Release(file);
    int i = 0;
    for (Lib3dsLight* l = file->lights; l; l = l->next, ++i) {
        SceneLight* out = &scene->lights[i];
        Widen(out->position, l->position);
        Widen(out->color, l->color);
        if (l->spot_light) {
            out->spot = 1;
            Widen(out->spot_target, l->spot);
            out->fall_off = l->fall_off;
        }
    }
    return 1;
}

TextureWrap Wrap3ds(Lib3dsDword flags) {
    if (flags & LIB3DS_NO_TILE) return TEXTURE_CLAMP;
    if (flags & LIB3DS_MIRROR) return TEXTURE_MIRROR;
    return TEXTURE_REPEAT;
}

// The material's first texture map, read from its file beside the scene; a texture that cannot
// be used leaves the material its colour, with a warning. Returns -1 only when memory fails.
int ImportTexture(const char* scene_path, const Lib3dsMaterial* m, SceneMaterial* out) {
    const Lib3dsTextureMap& map = m->texture1_map;
    const std::string name(map.name, strnlen(map.name, sizeof map.name));
    if (name.empty()) return 1;
    const std::string material(m->name, strnlen(m->name, sizeof m->name));
    std::vector<unsigned char> bytes;
    TextureImage image;
    std::string reason;
    if (!ReadTextureFile(scene_path, name, true, &bytes, &reason) ||
        !DecodeTextureImage(bytes.data(), bytes.size(), &image, &reason)) {
        PrintTextureWarning(name, material, reason);
        return 1;
    }
    out->texture = NewSceneTexture(name, image, bytes, Wrap3ds(map.flags), Wrap3ds(map.flags));
    return out->texture ? 1 : -1;
}

int ImportMaterials(const char* path, Lib3dsFile* file, Scene* scene) {
    int count = 0;
    for (Lib3dsMaterial* m = file->materials; m; m = m->next) ++count;
    if (AllocateMaterials(scene, static_cast<size_t>(count)) == -1) return Release(file);
    int i = 0;
    for (Lib3dsMaterial* m = file->materials; m; m = m->next, ++i) {
        SceneMaterial* out = &scene->materials[i];
        out->index = i;
        Widen(out->ambient, m->ambient);
        Widen(out->diffuse, m->diffuse);
        Widen(out->specular, m->specular);
        // The product is taken in the file's single precision, so that the fraction 0.7,
        // stored as 0.69999999, still reaches the cap.
        const float exponent = 10.0f * m->shininess;
        out->shininess = pow(2.0, static_cast<double>(exponent));
        if (out->shininess > MAX_SHININESS) out->shininess = MAX_SHININESS;
        scene->material_lookup[i].index = i;
        snprintf(scene->material_lookup[i].name, sizeof(scene->material_lookup[i].name), "%s",
                 m->name);
        if (ImportTexture(path, m, out) == -1) return Release(file);
    }
    return 1;
}

// A mesh's texture coordinates, when it has one for each point. A mesh whose faces use a
// textured material without them keeps the material's colour, with a warning (once a material).
int ImportTexcoords(Lib3dsFile* file, const Lib3dsMesh* in, Scene* scene, SceneMesh* out,
                    std::vector<bool>* warned) {
    if (in->texels > 0 && in->texels == in->points && in->texelL) {
        if (!Allocate(&out->texcoords, in->points))
            return Fail(file, " Memory allocation for scene meshes texture coordinates failed!");
        // 3DS coordinates run up from the image's bottom.
        for (Lib3dsDword v = 0; v < in->points; ++v) {
            out->texcoords[v][0] = in->texelL[v][0];
            out->texcoords[v][1] = 1.0 - static_cast<double>(in->texelL[v][1]);
        }
        return 1;
    }
    for (int f = 0; f < out->face_count; ++f) {
        const int material = out->faces[f].material;
        if (material < 0 || !scene->materials[material].texture || (*warned)[material]) continue;
        (*warned)[material] = true;
        const std::string mesh_name(in->name, strnlen(in->name, sizeof in->name));
        char reason[160];
        snprintf(reason, sizeof reason, "mesh %s has %u texture coordinates for its %u points",
                 mesh_name.c_str(), static_cast<unsigned>(in->texels),
                 static_cast<unsigned>(in->points));
        PrintTextureWarning(scene->materials[material].texture->name,
                            scene->material_lookup[material].name, reason);
    }
    return 1;
}

// A face index at or beyond the point count would make the normal routine and the copies
// below read and write outside the mesh's arrays.
int CheckFaceIndices(Lib3dsFile* file, const Lib3dsMesh* mesh) {
    for (Lib3dsDword f = 0; f < mesh->faces; ++f) {
        for (int c = 0; c < 3; ++c) {
            const Lib3dsWord v = mesh->faceL[f].points[c];
            if (v >= mesh->points) {
                printf("\n Face #%u of mesh \"%s\" uses vertex %u, but the mesh has %u vertices.\n\n",
                       static_cast<unsigned>(f + 1), mesh->name, static_cast<unsigned>(v),
                       static_cast<unsigned>(mesh->points));
                return Release(file);
            }
        }
    }
    return 1;
}

int ImportMesh(Lib3dsFile* file, Lib3dsMesh* in, Scene* scene, SceneMesh* out, int coeff_count) {
    if (CheckFaceIndices(file, in) == -1) return -1;
    // lib3ds keeps the name in a fixed array of the mesh record, which goes with the file.
    const size_t name_length = strnlen(in->name, sizeof in->name);
    if (CopyMeshName(out, in->name, name_length) == -1) return Release(file);
    out->vertex_count = static_cast<int>(in->points);
    out->face_count = static_cast<int>(in->faces);
    scene->triangle_count += out->face_count;
    if (AllocateMeshArrays(out, coeff_count) == -1) return Release(file);

    // lib3ds_mesh_calculate_normals would give the same normals but aborts the process where
    // more than 128 faces of one smoothing group meet at a vertex.
    Lib3dsVector* corner_normals = nullptr;
    if (!Allocate(&corner_normals, 3 * static_cast<size_t>(out->face_count)) ||
        CalculateCornerNormals(in, corner_normals) == -1) {
        free(corner_normals);
        return Fail(file, " Memory allocation for temporary normals calculation failed!");
    }
    for (int f = 0; f < out->face_count; ++f) {
        const Lib3dsFace* face = &in->faceL[f];
        SceneFace* scene_face = &out->faces[f];
        Widen(scene_face->normal, face->normal);
        for (int c = 0; c < 3; ++c) scene_face->vertices[c] = face->points[c];
        scene_face->material =
            FindMaterial(face->material, scene->material_lookup, scene->material_count);
        // Every corner overwrites its vertex: a vertex keeps the normal of its last face.
        for (int c = 0; c < 3; ++c) {
            const int v = scene_face->vertices[c];
            Widen(out->points[v], in->pointL[v].pos);
            Widen(out->normals[v], corner_normals[3 * f + c]);
        }
        const float* p0 = in->pointL[face->points[0]].pos;
        const float* p1 = in->pointL[face->points[1]].pos;
        const float* p2 = in->pointL[face->points[2]].pos;
        AddTriangle(p0[0], p0[1], p0[2], p1[0], p1[1], p1[2], p2[0], p2[1], p2[2]);
    }
    free(corner_normals);
    return 1;
}

int ImportMeshes(Lib3dsFile* file, Scene* scene, int coeff_count) {
    int count = 0;
    for (Lib3dsMesh* m = file->meshes; m; m = m->next) ++count;
    if (AllocateMeshes(scene, static_cast<size_t>(count)) == -1) return Release(file);
    int i = 0;
    std::vector<bool> warned(static_cast<size_t>(scene->material_count), false);
    for (Lib3dsMesh* m = file->meshes; m; m = m->next, ++i) {
        if (ImportMesh(file, m, scene, &scene->meshes[i], coeff_count) == -1) return -1;
        if (ImportTexcoords(file, m, scene, &scene->meshes[i], &warned) == -1) return -1;
    }
    return 1;
}

// A y-up file is turned z-up in lib3ds's own records, before anything is derived from them: a
// permutation with one sign change is exact, so the normals computed afterwards are the
// turned normals, bit for bit.
void TurnYUpToZUp(float v[3]) {
    const float y = v[1];
    v[1] = -v[2];
    v[2] = y;
}

void TurnFile(Lib3dsFile* file) {
    for (Lib3dsCamera* c = file->cameras; c; c = c->next) {
        TurnYUpToZUp(c->position);
        TurnYUpToZUp(c->target);
    }
    for (Lib3dsLight* l = file->lights; l; l = l->next) {
        TurnYUpToZUp(l->position);
        TurnYUpToZUp(l->spot);
    }
    for (Lib3dsMesh* m = file->meshes; m; m = m->next) {
        for (Lib3dsDword v = 0; v < m->points; ++v) TurnYUpToZUp(m->pointL[v].pos);
        for (Lib3dsDword f = 0; f < m->faces; ++f) TurnYUpToZUp(m->faceL[f].normal);
    }
}

}  // namespace

int ImportScene(const char* path, Scene* scene, int coeff_count) {
    return ImportScene3ds(path, scene, coeff_count, 0, 0);
}

int ImportScene3ds(const char* path, Scene* scene, int coeff_count, int allow_no_camera, int y_up) {
    printf("\n Loading 3DS file: %s\n", path);
    // lib3ds trusts every length and count in the file: a malformed one can hang or crash it.
    std::string refusal;
    if (Check3dsFile(path, &refusal)) {
        printf("%s\n", refusal.c_str());
        return -1;
    }
    Lib3dsFile* file = lib3ds_file_load(path);
    if (!file) {
        printf("\n Loading 3ds file failed\n\n");
        return -1;
    }
    // The viewer always looks through a camera: the file's, or the framing view the caller
    // makes when it allows a file without one.
    if (!file->cameras && !allow_no_camera) return Fail(file, "\n No Camera found in 3ds file.\n");
    lib3ds_file_eval(file, 0.0f);
    if (y_up) TurnFile(file);
    scene->triangle_count = 0;

    if (ImportCameras(file, scene) == -1) return -1;
    if (ImportLights(file, scene) == -1) return -1;
    if (ImportMaterials(path, file, scene) == -1) return -1;
    if (ImportMeshes(file, scene, coeff_count) == -1) return -1;
    if (ColourTexturedCorners(scene, coeff_count) == -1) return Release(file);

    printf(" 3DS file loaded successfully\n");
    lib3ds_file_free(file);
    return 1;
}

int FindMaterial(const char* name, const MaterialLookupEntry* lookup, int material_count) {
    for (int i = 0; i < material_count; ++i) {
        if (strcmp(lookup[i].name, name) == 0) return lookup[i].index;
    }
    return -1;
}

void FreeScene(Scene* scene) {
    for (int m = 0; m < scene->mesh_count && scene->meshes; ++m) {
        SceneMesh* mesh = &scene->meshes[m];
        for (int v = 0; v < mesh->vertex_count; ++v) {
            if (mesh->unshadowed) free(mesh->unshadowed[v]);
            if (mesh->shadowed) free(mesh->shadowed[v]);
            if (mesh->interreflected) free(mesh->interreflected[v]);
        }
        free(mesh->unshadowed);
        free(mesh->shadowed);
        free(mesh->interreflected);
        FreeTexturedCorners(mesh);
        free(mesh->texcoords);
        free(mesh->faces);
        free(mesh->points);
        free(mesh->normals);
        free(mesh->name);
    }
    free(scene->meshes);
    for (int i = 0; i < scene->material_count && scene->materials; ++i) {
        FreeSceneTexture(scene->materials[i].texture);
    }
    free(scene->materials);
    free(scene->material_lookup);
    free(scene->cameras);
    free(scene->lights);
    *scene = Scene{};
}
