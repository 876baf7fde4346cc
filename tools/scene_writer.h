// tools/scene_writer.h: writes 3DS scenes through lib3ds's own writer, for fixtures, the sample
// scene and benchmarks.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct WriterMaterial {
    std::string name;
    std::array<float, 3> ambient{{0.2f, 0.2f, 0.2f}};
    std::array<float, 3> diffuse{{0.8f, 0.8f, 0.8f}};
    std::array<float, 3> specular{{0.0f, 0.0f, 0.0f}};
    float shininess = 0.0f;  // the 3DS fraction, 0 to 1
    std::string texture{};   // the first texture map's file name, or empty: none
    uint32_t texture_flags = 0;  // its tiling flags (lib3ds's LIB3DS_NO_TILE, LIB3DS_MIRROR)
};

// A material that differs from the defaults only in its diffuse colour.
inline WriterMaterial DiffuseMaterial(const std::string& name, std::array<float, 3> diffuse) {
    WriterMaterial material;
    material.name = name;
    material.diffuse = diffuse;
    return material;
}

struct WriterMesh {
    std::string name;
    std::vector<std::array<float, 3>> points;
    std::vector<std::array<int, 3>> faces;     // point indices, 0 to 65535
    std::vector<std::string> face_materials;   // one per face, or empty: no material name
    std::vector<uint32_t> smoothing;           // one per face, or empty: all in group 1
    std::vector<std::array<float, 2>> texcoords{};  // u, v (up from the bottom) per point, or none
};

struct WriterCamera {
    std::string name;
    std::array<float, 3> position{{0, 0, 0}};
    std::array<float, 3> target{{0, 1, 0}};
    float roll = 0.0f;
    float fov = 45.0f;  // degrees
};

// A camera at position looking at target, with the default roll and field of view.
inline WriterCamera CameraAt(const std::string& name, std::array<float, 3> position,
                             std::array<float, 3> target) {
    WriterCamera camera;
    camera.name = name;
    camera.position = position;
    camera.target = target;
    return camera;
}

struct WriterLight {
    std::string name;
    std::array<float, 3> position{{0, 0, 0}};
    std::array<float, 3> color{{1, 1, 1}};
    bool spot = false;
    std::array<float, 3> spot_target{{0, 0, 0}};
    float fall_off = 0.0f;
};

struct WriterScene {
    std::vector<WriterMaterial> materials;
    std::vector<WriterMesh> meshes;
    std::vector<WriterCamera> cameras;
    std::vector<WriterLight> lights;
};

// Saves the scene with lib3ds_file_save. Returns true on success.
bool WriteScene3ds(const char* path, const WriterScene& scene);

// Building blocks for fixtures and sample scenes: append geometry to a mesh.
// An axis-aligned box from lo to hi, outward-facing triangles (12 faces).
void AppendBox(WriterMesh* mesh, std::array<float, 3> lo, std::array<float, 3> hi,
               const std::string& material);
// A square grid in the plane z = height from (x0, y0) to (x1, y1), facing +z, cells x cells
// quads of two triangles each.
void AppendGrid(WriterMesh* mesh, float x0, float y0, float x1, float y1, float height, int cells,
                const std::string& material);

// A floor of two triangles, 8 units wide, and a box of side 2 standing on its middle, seen by
// one camera: the floor's corners lie outside the box's shadow, which only a subdivided floor
// can show.
WriterScene FloorAndBox();
