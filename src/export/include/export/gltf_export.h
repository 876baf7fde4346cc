// export/gltf_export.h: the baked lighting as a glTF 2.0 file, for engines and other viewers.
//
// One glTF mesh per scene mesh and one triangle primitive per material it uses, every attribute
// given per face corner: POSITION and NORMAL turned into glTF's y-up frame, COLOR_0 the light
// alone (the relit colour of a white corner, clamped to 0..1), which a glTF viewer multiplies by
// the material's base colour factor and texture, _RELIT the relit colour unclamped, TEXCOORD_0
// on textured faces, and _SH_0 .. _SH_{n-1} the corner's
// transfer vector (red, green, blue of each coefficient), which stays in the program's own z-up
// frame and basis order, like the light vector in the asset's extras.
#pragma once
#include <string>

#include "scene/scene.h"
#include "common/sh_rgb.h"

struct GltfExportInput {
    const Scene* scene = nullptr;
    const ShRgb* light = nullptr;  // coeff_count coefficients
    int bands = 0;
    int coeff_count = 0;
    // The chosen mode's transfer vector of every face corner, coeff_count coefficients each,
    // corners in mesh, face and corner order (the order of the cache records): 3 x
    // triangle_count vectors. A vertex keeps only its last corner's vector, and corners that
    // share a vertex differ where their faces' colours do, so the vertices cannot stand in.
    const ShRgb* corner_vectors = nullptr;
    // When set, every face corner's colour in the same order, which COLOR_0 (clamped) and
    // _RELIT hold instead of the light times the corner's vector: the glossy mode's colours,
    // whose diffuse part alone is that product.
    const ShRgb* corner_colours = nullptr;
    std::string mode;       // "unshadowed", "shadowed", "interreflected" or "glossy"
    std::string probe;      // the light probe's file as the user named it
    float hdr_scale = 0.0f;
    // With light_turned, the extras also say how the light was turned and windowed (light is
    // already the turned and windowed vector): the rotation in degrees, in [0, 360), and the
    // window's name ("none", "hann" or "lanczos").
    bool light_turned = false;
    double light_yaw = 0.0;
    double light_pitch = 0.0;
    std::string light_window;
};

enum GltfFormat { GLTF_NONE, GLTF_BINARY, GLTF_TEXT };

// GLTF_BINARY for a name ending in ".glb", GLTF_TEXT for ".gltf" (either in any case),
// GLTF_NONE otherwise.
GltfFormat GltfFormatForName(const std::string& path);

// (x, y, z) in the program's z-up frame as (x, z, -y) in glTF's y-up frame, and back.
void ZUpToYUp(const double in[3], double out[3]);
void YUpToZUp(const double in[3], double out[3]);

// Writes the file in the format its name asks for, under a temporary name in the same
// directory that replaces path only once every byte has reached the file. Returns 0, or -1
// with the reason in *reason; no partial file is left behind.
int ExportGltf(const GltfExportInput& input, const std::string& path, std::string* reason);
