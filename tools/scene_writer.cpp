// tools/scene_writer.cpp: builds a lib3ds file in memory from a WriterScene and saves it.
#include "scene_writer.h"

#include <lib3ds/camera.h>
#include <lib3ds/file.h>
#include <lib3ds/light.h>
#include <lib3ds/material.h>
#include <lib3ds/mesh.h>

#include <cstdio>
#include <cstring>

namespace {

// lib3ds keeps names in 64-byte fields; longer names are cut rather than overflowing them.
void CopyName(char (&field)[64], const std::string& name) {
    // snprintf always ends the field with a zero, so at most 63 bytes of a name survive. Material
    // names and the faces' references to them are both cut here, so a long name still matches.
    snprintf(field, sizeof(field), "%s", name.c_str());
}

void CopyVector(float* out, const std::array<float, 3>& in) {
    out[0] = in[0];
    out[1] = in[1];
    out[2] = in[2];
}

// Copies one mesh into file. The size checks come before anything is allocated, so a mesh they
// refuse leaves file unchanged; a later failure leaves a partly filled mesh that file owns.
bool AddMesh(Lib3dsFile* file, const WriterMesh& in) {
    // An empty list means the faces have no such attribute; otherwise the face loop needs exactly
    // one entry per face.
    if (!in.face_materials.empty() && in.face_materials.size() != in.faces.size()) return false;
    if (!in.smoothing.empty() && in.smoothing.size() != in.faces.size()) return false;
    // The 3DS format stores point and face counts in 16 bits.
    if (in.points.size() > 65535 || in.faces.size() > 65535) return false;

    Lib3dsMesh* mesh = lib3ds_mesh_new(in.name.c_str());
    if (!mesh) return false;
    // Insert first, so that the file releases the mesh whatever happens below.
    lib3ds_file_insert_mesh(file, mesh);
    const Lib3dsDword point_count = static_cast<Lib3dsDword>(in.points.size());
    const Lib3dsDword face_count = static_cast<Lib3dsDword>(in.faces.size());
    if (point_count > 0 && !lib3ds_mesh_new_point_list(mesh, point_count)) return false;
    if (face_count > 0 && !lib3ds_mesh_new_face_list(mesh, face_count)) return false;
    for (Lib3dsDword i = 0; i < point_count; ++i) CopyVector(mesh->pointL[i].pos, in.points[i]);
    // The count may differ from the points': fixtures use that to test the reader.
    const Lib3dsDword texel_count = static_cast<Lib3dsDword>(in.texcoords.size());
    if (texel_count > 0 && !lib3ds_mesh_new_texel_list(mesh, texel_count)) return false;
    for (Lib3dsDword i = 0; i < texel_count; ++i) {
        mesh->texelL[i][0] = in.texcoords[i][0];
        mesh->texelL[i][1] = in.texcoords[i][1];
    }
    for (Lib3dsDword f = 0; f < face_count; ++f) {
        Lib3dsFace* face = &mesh->faceL[f];
        for (int c = 0; c < 3; ++c) {
            // Out-of-range indices are written as given: fixtures use them to test the reader.
            face->points[c] = static_cast<Lib3dsWord>(in.faces[f][c]);
        }
        face->flags = 0;
        // Without groups every face gets the same bit, so a reader may smooth across all edges.
        face->smoothing = in.smoothing.empty() ? 1u : in.smoothing[f];
        if (!in.face_materials.empty()) CopyName(face->material, in.face_materials[f]);
    }
    return true;
}

}  // namespace

// Materials, meshes, cameras and lights are added in turn, and the first failure clears ok, which
// skips the remaining stages and the save. Every path after the file is created reaches the single
// lib3ds_file_free.
bool WriteScene3ds(const char* path, const WriterScene& scene) {
    Lib3dsFile* file = lib3ds_file_new();
    if (!file) return false;
    bool ok = true;

    for (const WriterMaterial& in : scene.materials) {
        Lib3dsMaterial* material = lib3ds_material_new();
        if (!material) {
            ok = false;
            break;
        }
        CopyName(material->name, in.name);
        for (int k = 0; k < 3; ++k) {
            material->ambient[k] = in.ambient[k];
            material->diffuse[k] = in.diffuse[k];
            material->specular[k] = in.specular[k];
        }
        // The scene's colours have three components and lib3ds's have four; the fourth is set to
        // opaque.
        material->ambient[3] = material->diffuse[3] = material->specular[3] = 1.0f;
        material->shininess = in.shininess;
        CopyName(material->texture1_map.name, in.texture);
        material->texture1_map.flags = in.texture_flags;
        // lib3ds places materials by name, so the name has to be set before this call. From here
        // on the file owns the material.
        lib3ds_file_insert_material(file, material);
    }

    for (size_t m = 0; ok && m < scene.meshes.size(); ++m) ok = AddMesh(file, scene.meshes[m]);

    for (size_t c = 0; ok && c < scene.cameras.size(); ++c) {
        const WriterCamera& in = scene.cameras[c];
        Lib3dsCamera* camera = lib3ds_camera_new(in.name.c_str());
        if (!camera) {
            ok = false;
            break;
        }
        CopyVector(camera->position, in.position);
        CopyVector(camera->target, in.target);
        camera->roll = in.roll;
        camera->fov = in.fov;
        lib3ds_file_insert_camera(file, camera);
    }

    for (size_t l = 0; ok && l < scene.lights.size(); ++l) {
        const WriterLight& in = scene.lights[l];
        Lib3dsLight* light = lib3ds_light_new(in.name.c_str());
        if (!light) {
            ok = false;
            break;
        }
        CopyVector(light->position, in.position);
        CopyVector(light->color, in.color);
        light->spot_light = in.spot ? LIB3DS_TRUE : LIB3DS_FALSE;
        if (in.spot) {
            CopyVector(light->spot, in.spot_target);
            light->fall_off = in.fall_off;
            // Equal angles leave no soft rim between the inner and outer cone.
            light->hot_spot = in.fall_off;
        }
        lib3ds_file_insert_light(file, light);
    }

    // A scene that failed to build is never saved, so path is not touched in that case.
    if (ok) ok = lib3ds_file_save(file, path) == LIB3DS_TRUE;
    lib3ds_file_free(file);
    return ok;
}

// Adds 8 shared corners and 12 triangles after whatever the mesh already holds. lo must be below
// hi on each axis, or the triangles may face inward.
void AppendBox(WriterMesh* mesh, std::array<float, 3> lo, std::array<float, 3> hi,
               const std::string& material) {
    const int base = static_cast<int>(mesh->points.size());
    // Corner k has x from bit 0, y from bit 1 and z from bit 2 of k.
    for (int k = 0; k < 8; ++k) {
        // For example, k = 5 is binary 101: hi x, lo y, hi z.
        mesh->points.push_back({{(k & 1) ? hi[0] : lo[0], (k & 2) ? hi[1] : lo[1],
                                 (k & 4) ? hi[2] : lo[2]}});
    }
    // Two counter-clockwise triangles per side, seen from outside.
    static const int QUADS[6][4] = {
        {0, 2, 3, 1},  // z = lo
        {4, 5, 7, 6},  // z = hi
        {0, 1, 5, 4},  // y = lo
        {2, 6, 7, 3},  // y = hi
        {0, 4, 6, 2},  // x = lo
        {1, 3, 7, 5},  // x = hi
    };
    const bool named = !mesh->face_materials.empty() || !material.empty();
    // Names must stay one per face, so earlier unnamed faces get empty ones first. Adding a named
    // box to a mesh with 2 unnamed faces pads to 2 names, then adds 12 for 14 faces.
    if (named && mesh->face_materials.size() < mesh->faces.size()) {
        mesh->face_materials.resize(mesh->faces.size());
    }
    // An empty list can stay empty, since AddMesh then gives every face group 1, the value pushed
    // below.
    const bool smoothed = !mesh->smoothing.empty();
    for (const auto& q : QUADS) {
        mesh->faces.push_back({{base + q[0], base + q[1], base + q[2]}});
        mesh->faces.push_back({{base + q[0], base + q[2], base + q[3]}});
        for (int t = 0; t < 2; ++t) {
            if (named) mesh->face_materials.push_back(material);
            if (smoothed) mesh->smoothing.push_back(1u);
        }
    }
}

// Adds (cells + 1) squared points and 2 x cells squared triangles, facing +z when x0 < x1 and y0 <
// y1. On an empty mesh, 181 cells give 65522 triangles, the most AddMesh accepts; 182 give 66248.
void AppendGrid(WriterMesh* mesh, float x0, float y0, float x1, float y1, float height, int cells,
                const std::string& material) {
    // Zero cells would make the coordinates 0 / 0.
    if (cells < 1) return;
    const int base = static_cast<int>(mesh->points.size());
    const int side = cells + 1;
    for (int j = 0; j < side; ++j) {
        for (int i = 0; i < side; ++i) {
            const float x = x0 + (x1 - x0) * static_cast<float>(i) / static_cast<float>(cells);
            const float y = y0 + (y1 - y0) * static_cast<float>(j) / static_cast<float>(cells);
            mesh->points.push_back({{x, y, height}});
        }
    }
    const bool named = !mesh->face_materials.empty() || !material.empty();
    if (named && mesh->face_materials.size() < mesh->faces.size()) {
        mesh->face_materials.resize(mesh->faces.size());
    }
    const bool smoothed = !mesh->smoothing.empty();
    for (int j = 0; j < cells; ++j) {
        for (int i = 0; i < cells; ++i) {
            // With cells = 2 and base = 0, the square at j = 1, i = 0 has corners 3, 4, 6 and 7,
            // giving triangles 3, 4, 7 and 3, 7, 6.
            const int p00 = base + j * side + i;
            const int p10 = p00 + 1;
            const int p01 = p00 + side;
            const int p11 = p01 + 1;
            mesh->faces.push_back({{p00, p10, p11}});
            mesh->faces.push_back({{p00, p11, p01}});
            for (int t = 0; t < 2; ++t) {
                if (named) mesh->face_materials.push_back(material);
                if (smoothed) mesh->smoothing.push_back(1u);
            }
        }
    }
}

// An 8 x 8 floor of two triangles with a cube of side 2 standing on its middle. The empty material
// name keeps the box's face_materials empty, so no face refers to a material.
WriterScene FloorAndBox() {
    WriterScene scene;
    WriterMesh floor;
    floor.name = "floor";
    floor.points = {{{-4, -4, 0}}, {{4, -4, 0}}, {{4, 4, 0}}, {{-4, 4, 0}}};
    floor.faces = {{{0, 1, 2}}, {{0, 2, 3}}};
    WriterMesh box;
    box.name = "box";
    AppendBox(&box, {{-1, -1, 0}}, {{1, 1, 2}}, "");
    scene.meshes = {floor, box};
    scene.cameras = {CameraAt("camera", {{0, -9, 5}}, {{0, 0, 0}})};
    return scene;
}
