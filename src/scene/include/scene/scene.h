// scene/scene.h: the program's own scene, read from a 3DS file through lib3ds or from another
// format through the Open Asset Import Library (scene_file.h).
#pragma once
#include <cstddef>

#include "common/sh_rgb.h"

// A material's base colour image.
struct SceneTexture {
    char* name;  // as the file names it (an embedded image by the library's name, such as *0)
    int width;
    int height;
    unsigned char* rgba;  // width x height x 4 bytes, 8-bit sRGB as decoded, rows from the top
    // The image file's bytes when it is a PNG or JPEG file, which the export embeds as they are;
    // null for the other formats.
    unsigned char* encoded;
    size_t encoded_size;
    int wrap_u;  // TextureWrap of scene/texture_image.h
    int wrap_v;
};

struct SceneMaterial {
    int index;  // position in Scene::materials; -1 for the default material
    double ambient[3];
    double diffuse[3];  // the colour the transfer projection uses
    double specular[3];
    double shininess;  // OpenGL exponent, at most 128
    SceneTexture* texture;  // owned; null for a material without a usable texture
};

struct MaterialLookupEntry {
    int index;
    char name[128];
};

struct SceneCamera {
    double position[3];
    double target[3];
    double roll;
    double fov;  // degrees
};

struct SceneLight {
    double position[3];
    double color[3];
    int spot;
    double spot_target[3];
    double fall_off;
};

struct SceneFace {
    int material;  // index into Scene::materials, or -1 for Scene::default_material
    double normal[3];
    int vertices[3];
};

struct SceneMesh {
    char* name;  // the mesh's name in the file, a copy owned by the mesh
    int vertex_count;
    int face_count;
    SceneFace* faces;
    double (*points)[3];
    double (*normals)[3];
    // One handle per vertex, each to its own vector of coeff_count coefficients.
    ShRgb** unshadowed;
    ShRgb** shadowed;
    // Null until AllocateInterreflected: only a run with the interreflected pass (-ib 1 or
    // more) holds them, which it fills.
    ShRgb** interreflected;
    // Texture coordinates per vertex (u across, v down from the image's top); null for a mesh
    // without them.
    double (*texcoords)[2];
    // Three per face, in corner order, for a mesh with at least one textured face (else null):
    // a textured corner's diffuse colour (its material's times the texture's mean over the
    // corner's part of the face) and its own vectors of each pass, which its vertex shares with
    // no other corner. Untextured corners have no entries (zero colour, null vectors). The
    // interreflected ones are null until AllocateInterreflected, as the vertices' are.
    double (*corner_colours)[3];
    ShRgb** corner_unshadowed;
    ShRgb** corner_shadowed;
    ShRgb** corner_interreflected;
};

struct Scene {
    int camera_count;
    int light_count;
    int material_count;
    int mesh_count;
    int triangle_count;
    SceneMesh* meshes;
    SceneMaterial* materials;
    SceneMaterial default_material;
    MaterialLookupEntry* material_lookup;
    SceneCamera* cameras;
    SceneLight* lights;
    // 1 when cameras[0] is the framing view the program made for a scene without a camera;
    // camera_count then counts it, the file's own cameras are camera_count - framed_camera.
    int framed_camera;
    // How the file's coordinates were turned into the scene's z-up frame: the file's axis that
    // points up ('x', 'y' or 'z'); whether -up named another axis than the file's own; whether
    // the file was read otherwise than before the program followed the axes a file names and
    // the nodes that mirror (both go into the cache names).
    char up_axis;
    int up_overridden;
    int reoriented;
};

// The 3DS import: returns 1 on success, -1 on failure after printing the failure's message.
// Calls AddTriangle once per face. The scene is expected empty on entry.
int ImportScene(const char* path, Scene* scene, int coeff_count);
// The same with two choices: allow_no_camera imports a file without a camera (camera_count 0)
// instead of refusing it; y_up reads the file as y-up and turns it z-up by (x, y, z) ->
// (x, -z, y).
int ImportScene3ds(const char* path, Scene* scene, int coeff_count, int allow_no_camera, int y_up);
// Index into materials of the first entry named exactly name, or -1.
int FindMaterial(const char* name, const MaterialLookupEntry* lookup, int material_count);
// Gives every vertex and textured corner of the scene, as it stands, a zero interreflected
// vector, except those that have one; the import makes none, since they cost as much memory as
// the shadowed vectors and only the interreflected pass fills them. Returns 1, or -1 after
// printing the message of an allocation that failed (the scene is left for FreeScene).
int AllocateInterreflected(Scene* scene, int coeff_count);
// Releases every array of the scene and leaves it empty.
void FreeScene(Scene* scene);

// The material a face is drawn and lit with.
inline const SceneMaterial& FaceMaterial(const Scene& scene, const SceneFace& face) {
    return face.material == -1 ? scene.default_material : scene.materials[face.material];
}

// Whether face f of the mesh takes its corners' colours from its material's texture.
inline bool FaceTextured(const Scene& scene, const SceneMesh& mesh, int f) {
    return mesh.corner_colours && FaceMaterial(scene, mesh.faces[f]).texture;
}

// The diffuse colour that corner c of face f is lit with.
inline const double* CornerColour(const Scene& scene, const SceneMesh& mesh, int f, int c) {
    return FaceTextured(scene, mesh, f) ? mesh.corner_colours[3 * static_cast<size_t>(f) + c]
                                        : FaceMaterial(scene, mesh.faces[f]).diffuse;
}

// Whether any face of the scene is textured.
bool SceneTextured(const Scene& scene);
