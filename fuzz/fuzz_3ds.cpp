// fuzz/fuzz_3ds.cpp: the 3DS import on arbitrary bytes, then the box tree the driver builds
// right after it and a few shadow rays through it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "raytrace/raytrace.h"
#include "scene/scene.h"

namespace {

std::string scene_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The import reads a path; a file in memory-backed storage keeps the runs quick.
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    scene_path = std::string(dir) + "/velucast_fuzz_" + std::to_string(getpid()) + ".3ds";
    atexit([] { unlink(scene_path.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* file = fopen(scene_path.c_str(), "wb");
    if (!file) abort();
    if (size > 0 && fwrite(data, 1, size, file) != size) abort();
    fclose(file);

    Scene scene{};
    ResetRayTracer();
    if (ImportScene(scene_path.c_str(), &scene, 4) == 1) {
        BuildBsp();
        // Rays from every vertex along its normal, as the shadowed pass casts them.
        for (int m = 0; m < scene.mesh_count; ++m) {
            const SceneMesh& mesh = scene.meshes[m];
            for (int f = 0; f < mesh.face_count && f < 64; ++f) {
                const int v = mesh.faces[f].vertices[0];
                Ray ray;
                for (int k = 0; k < 3; ++k) {
                    ray.origin[k] = mesh.points[v][k];
                    ray.dir[k] = mesh.normals[v][k];
                }
                QueryRay(&ray, 1e30, nullptr);
            }
        }
    }
    FreeRayObjects();
    FreeScene(&scene);
    return 0;
}
