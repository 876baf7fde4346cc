// fuzz/fuzz_assimp.cpp: the import of scene formats other than 3DS.
//
// The Open Asset Import Library runs in a child process because it crashes, hangs and
// allocates without bound on malformed files; fuzzing it in this process would stop at the
// first of its faults, which the program already survives. So the first byte of an input
// chooses what is fuzzed:
//   even: the rest is a scene file, imported through the child exactly as the program does it
//         (the library's coverage stays in the child and does not guide the fuzzer; what is
//         checked is that nothing the child does harms this process);
//   odd:  the rest is what a child sends back, perhaps cut short or damaged, given straight to
//         the decoder and the scene building, with full coverage guidance.
// Each successful import then goes on to the box tree and a few rays, as in the program.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "raytrace/raytrace.h"
#include "scene/flat_scene.h"
#include "scene/scene.h"
#include "scene/scene_file.h"
#include "scene/scene_format.h"
#include "trace_scene.h"

namespace {

std::string scene_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    scene_path = ScratchFile(".scene");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    Scene scene{};
    ResetRayTracer();
    int result = -1;
    if ((data[0] & 1) == 0) {
        FILE* file = fopen(scene_path.c_str(), "wb");
        if (!file) abort();
        if (!rest.empty() && fwrite(rest.data(), 1, rest.size(), file) != rest.size()) abort();
        fclose(file);
        const SceneFormat format = DetectSceneFormat(scene_path.c_str());
        // 3DS files have their own fuzz target.
        if (format != SCENE_FORMAT_3DS) {
            const ChildLimits limits{5.0, 512ull << 20};
            result = ImportOtherFormat(scene_path.c_str(), format, 0, &scene, 4, limits);
        }
    } else {
        FlatScene flat;
        std::string reason;
        if (DecodeFlatScene(rest, &flat, &reason) == 1)
            result = BuildSceneFromFlat(flat, &scene, 4);
    }
    if (result == 1) TraceSome(scene);
    FreeRayObjects();
    FreeScene(&scene);
    return 0;
}
