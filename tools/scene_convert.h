// tools/scene_convert.h: writes a 3DS scene again as glTF or OBJ, with the same triangles in the
// same order, the normals the 3DS import gives its vertices, and the same diffuse colours, so
// that every format yields the same lighting. The files are y-up, as those formats expect.
#pragma once

// path ending in ".glb" gives the binary form, any other the JSON form with the data embedded.
bool Convert3dsToGltf(const char* path_3ds, const char* path_gltf);
// Writes the OBJ file and, beside it, its material library named mtl_name.
bool Convert3dsToObj(const char* path_3ds, const char* path_obj, const char* mtl_name);
