// fuzz/fuzz_3ds.cpp: the 3DS import on arbitrary bytes, then the box tree the driver builds
// right after it and a few shadow rays through it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "raytrace/raytrace.h"
#include "scene/scene.h"
#include "trace_scene.h"

namespace {

std::string scene_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    scene_path = ScratchFile(".3ds");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* file = fopen(scene_path.c_str(), "wb");
    if (!file) abort();
    if (size > 0 && fwrite(data, 1, size, file) != size) abort();
    fclose(file);

    Scene scene{};
    ResetRayTracer();
    if (ImportScene(scene_path.c_str(), &scene, 4) == 1) TraceSome(scene);
    FreeRayObjects();
    FreeScene(&scene);
    return 0;
}
