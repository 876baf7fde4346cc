// scene/flat_scene.h: a scene imported by the general import library, flattened into plain
// records that cross from the importing child process to the program as one byte string.
#pragma once
#include <string>
#include <vector>

#include "scene/scene.h"

// A material's base colour image, decoded in the importing child.
struct FlatTexture {
    std::string name;  // as the file names it
    int width = 0;
    int height = 0;
    int wrap_u = 0;  // TextureWrap
    int wrap_v = 0;
    std::vector<unsigned char> rgba;     // width x height x 4, 8-bit sRGB, rows from the top
    std::vector<unsigned char> encoded;  // the image file's bytes (embedded when PNG or JPEG)
};

struct FlatMaterial {
    std::string name;
    double ambient[3];
    double diffuse[3];
    double specular[3];
    double shininess;
    int texture = -1;  // index into FlatScene::textures, or -1
};

struct FlatMesh {
    std::string name;
    std::vector<float> points;        // x, y, z per vertex, world frame, z up
    std::vector<float> normals;       // x, y, z per vertex
    std::vector<int> faces;           // three vertex indices per face, corners in the file's order
    std::vector<int> face_materials;  // per face: index into FlatScene::materials, or -1
    std::vector<float> texcoords;     // u, v per vertex (v down from the image's top), or none
};

struct FlatScene {
    std::vector<FlatMaterial> materials;
    std::vector<SceneCamera> cameras;
    std::vector<SceneLight> lights;
    std::vector<FlatMesh> meshes;  // in the file's node order
    int ignored_primitives = 0;    // point and line primitives left out
    // How the file's axes were read (see Scene).
    char up_axis = 'z';
    int up_overridden = 0;
    int reoriented = 0;
    std::vector<FlatTexture> textures;
    std::vector<std::string> warnings;  // lines the program prints once the import is back
};

// The byte string holds either a flat scene or the reason the import failed.
std::string EncodeFlatScene(const FlatScene& flat);
std::string EncodeImportFailure(const std::string& reason);
// Returns 1 and fills flat, or returns -1 and fills reason: with the import's own reason when
// the bytes report a failure, with a description of the damage when they are cut short or
// inconsistent (the child may have died while writing them).
int DecodeFlatScene(const std::string& bytes, FlatScene* flat, std::string* reason);

// Fills the empty scene from the flat one, calling AddTriangle once per face in mesh, face and
// corner order, as the 3DS import does. Returns 1, or -1 after printing the message of an
// allocation that failed.
int BuildSceneFromFlat(const FlatScene& flat, Scene* scene, int coeff_count);
