// scene/assimp_import.h: reads a scene file of any format the Open Asset Import Library knows
// and flattens it. The library can crash, hang or allocate without bound on malformed files, so
// the program runs this only in a child process (scene/child_process.h).
#pragma once
#include <string>

#include "scene/flat_scene.h"
#include "scene/scene_format.h"

// Faces that meet at a shared point are smoothed together when their normals differ by at most
// this angle; sharper edges keep a normal per side. Used for meshes without normals of their own.
const double SMOOTHING_ANGLE_DEGREES = 60.0;

// Reads path as a file of the given format and fills flat: meshes in node pre-order with world
// transforms applied, triangles only, materials, cameras, point and spot lights. up_axis is the
// axis ('y' or 'z') that points up in the coordinates as the library hands them over, or 0 for
// the file's own (its format's, or the axes an FBX file names); a y-up file is turned z-up by
// (x, y, z) -> (x, -z, y). Faces of nodes that mirror get their corners reversed. Returns 1, or
// -1 with the library's reason. With glossy_materials, glTF metallic-roughness materials get the
// specular colour and exponent of the glossy transfer (see GlossyFromMetallicRoughness);
// without, none, as the file gives.
int ImportWithAssimp(const char* path, SceneFormat format, char up_axis, FlatScene* flat,
                     std::string* reason, bool glossy_materials = false);

// Gives every corner of the mesh a normal by the angle rule above, splitting a vertex where
// the faces around it need different normals. The mesh's normals are replaced.
void SmoothNormals(FlatMesh* mesh, double max_angle_degrees);
