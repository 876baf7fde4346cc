// fuzz/fuzz_refinement.cpp: adaptive refinement files of arbitrary contents. The file's own stamp
// and options are taken as the run's, so that every input reaches the meshes; the first byte
// after the header's mesh count picks the run's material count. A file must be taken only when
// every face names vertices of its own mesh and a material the scene has, and then its meshes
// must encode back to the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/little_endian.h"
#include "driver/refinement_file.h"
#include "fuzz_support.h"
#include "raytrace/raytrace.h"
#include "scene/flat_scene.h"

namespace {

std::string file_path;

double DoubleAt(const uint8_t* at) {
    const uint64_t bits = LoadLittleEndian(at, 8);
    double value;
    memcpy(&value, &bits, sizeof value);
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    file_path = ScratchFile(".dref");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < REFINEMENT_HEADER_BYTES) return 0;
    StampedHeader stamp = RefinementStamp();
    stamp.bands = static_cast<uint32_t>(LoadLittleEndian(data + 12, 4));
    stamp.samples = static_cast<uint32_t>(LoadLittleEndian(data + 16, 4));
    stamp.up_axis = static_cast<uint32_t>(LoadLittleEndian(data + 20, 4));
    stamp.scene_size = LoadLittleEndian(data + 24, 8);
    stamp.scene_crc = static_cast<uint32_t>(LoadLittleEndian(data + 32, 4));
    RefinementOptions options;
    options.subdivide_length = DoubleAt(data + 36);
    options.threshold = DoubleAt(data + 44);
    options.levels = static_cast<uint32_t>(LoadLittleEndian(data + 52, 4));
    options.min_edge = DoubleAt(data + 56);
    const int mesh_count = static_cast<int>(LoadLittleEndian(data + 64, 4) % 8);
    const int material_count =
        size > REFINEMENT_HEADER_BYTES ? data[REFINEMENT_HEADER_BYTES] % 4 : 0;

    FILE* file = fopen(file_path.c_str(), "wb");
    Check(file != nullptr, "scratch file");
    fwrite(data, 1, size, file);
    fclose(file);
    std::vector<RefinedMesh> meshes;
    const bool read =
        ReadRefinementFile(file_path, stamp, options, mesh_count, material_count, &meshes);
    Check(read == DecodeRefinement(data, size, stamp, options, mesh_count, material_count, &meshes),
          "the file and its bytes read alike");
    if (!read) return 0;
    // What was taken names only what exists, and a scene made of it writes the same file.
    FlatScene flat;
    flat.materials.resize(static_cast<size_t>(material_count));
    for (const RefinedMesh& mesh : meshes) {
        Check(mesh.points.size() == 3 * static_cast<size_t>(mesh.vertex_count), "points");
        FlatMesh flat_mesh;
        for (double p : mesh.points) flat_mesh.points.push_back(static_cast<float>(p));
        for (double n : mesh.normals) flat_mesh.normals.push_back(static_cast<float>(n));
        for (const SceneFace& face : mesh.faces) {
            for (int v : face.vertices) {
                Check(v >= 0 && v < mesh.vertex_count, "vertex index");
                flat_mesh.faces.push_back(v);
            }
            Check(face.material >= -1 && face.material < material_count, "material index");
            flat_mesh.face_materials.push_back(face.material);
        }
        flat.meshes.push_back(flat_mesh);
    }
    Scene scene{};
    ResetRayTracer();
    if (BuildSceneFromFlat(flat, &scene, 1) == 1 &&
        ReplaceMeshes(&scene, meshes, 1) == REFINE_DONE) {
        std::vector<unsigned char> again;
        Check(EncodeRefinement(stamp, options, scene, &again), "encode");
        Check(again.size() == size && memcmp(again.data(), data, size) == 0, "same bytes");
    }
    FreeScene(&scene);
    FreeRayObjects();
    return 0;
}
