// scene/flat_scene.h: a scene imported by the general import library, flattened into plain
// records that cross from the importing child process to the program as one byte string.
#pragma once
#include <string>
#include <vector>

#include "scene/scene.h"

struct FlatMaterial {
    std::string name;
    double ambient[3];
    double diffuse[3];
    double specular[3];
    double shininess;
};

struct FlatMesh {
    std::string name;
    std::vector<float> points;        // x, y, z per vertex, world frame, z up
    std::vector<float> normals;       // x, y, z per vertex
    std::vector<int> faces;           // three vertex indices per face, corners in the file's order
    std::vector<int> face_materials;  // per face: index into FlatScene::materials, or -1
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
