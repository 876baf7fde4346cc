// bench/relight_clock.cpp: what turning the light costs the viewer on a scene: the vertices'
// colours computed again from the turned light (RelightVertices, as the SH modes call it), on
// one thread and on all cores, and the shadowed mode's display list compiled again from them,
// in an off-screen context. The transfer vectors hold fixed pseudo-random numbers: the time
// of the dot products does not depend on their values, and the passes need not run.
//
// Usage: velucast_bench_relight SCENE [BANDS] [ROUNDS]   (defaults 4 and 20)
// Prints "name value" lines: triangles, vertices, bands, turn_seconds (windowing and turning
// the light vector), colours_seconds_j1, colours_seconds_all, cores, list_seconds, each time the
// fastest of ROUNDS.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "raytrace/raytrace.h"
#include "scene/scene.h"
#include "scene/scene_file.h"
#include "sh/relight.h"
#include "sh/sh_rotation.h"
#include "viewer/viewer.h"

namespace {

double Fastest(int rounds, const std::function<void()>& work) {
    double best = -1.0;
    for (int k = 0; k < rounds; ++k) {
        const auto start = std::chrono::steady_clock::now();
        work();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (best < 0.0 || took.count() < best) best = took.count();
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s SCENE [BANDS] [ROUNDS]\n", argv[0]);
        return 2;
    }
    const int bands = argc > 2 ? atoi(argv[2]) : 4;
    const int rounds = argc > 3 ? atoi(argv[3]) : 20;
    if (bands < 1 || rounds < 1) {
        fprintf(stderr, "bands and rounds must be positive\n");
        return 2;
    }
    const int coeff_count = bands * bands;
    ResetRayTracer();
    Scene scene{};
    if (ImportSceneFile(argv[1], &scene, coeff_count, SceneFileOptions()) == -1) return 1;

    unsigned state = 12345u;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return static_cast<double>(state >> 8) / (1u << 24) - 0.5;
    };
    std::vector<const ShRgb*> transfers;
    for (int m = 0; m < scene.mesh_count; ++m) {
        const SceneMesh& mesh = scene.meshes[m];
        for (int v = 0; v < mesh.vertex_count; ++v) {
            for (int i = 0; i < coeff_count; ++i) mesh.shadowed[v][i] = {next(), next(), next()};
            transfers.push_back(mesh.shadowed[v]);
        }
    }
    std::vector<ShRgb> probe(static_cast<size_t>(coeff_count));
    for (ShRgb& c : probe) c = {next(), next(), next()};
    std::vector<ShRgb> light(probe.size());
    double yaw = 0.0;
    const double turn = Fastest(rounds, [&] {
        yaw += 15.0;
        LightForView(probe.data(), bands, LIGHT_WINDOW_HANN, yaw, 30.0, light.data());
    });
    const int count = static_cast<int>(transfers.size());
    std::vector<float> colours(3 * transfers.size());
    const double one = Fastest(rounds, [&] {
        RelightVertices(light.data(), transfers.data(), count, coeff_count, 1.0, colours.data(), 1);
    });
    const double all = Fastest(rounds, [&] {
        RelightVertices(light.data(), transfers.data(), count, coeff_count, 1.0, colours.data(), 0);
    });

    ViewerInput input{};
    input.scene = &scene;
    input.light_vector = probe.data();
    input.coeff_count = coeff_count;
    input.width = 800;
    input.height = 600;
    input.threads = 1;
    const double list = TimeListRebuild(input, rounds);

    printf("triangles %d\n", scene.triangle_count);
    printf("vertices %d\n", count);
    printf("bands %d\n", bands);
    printf("turn_seconds %.6f\n", turn);
    printf("colours_seconds_j1 %.6f\n", one);
    printf("colours_seconds_all %.6f\n", all);
    printf("cores %u\n", std::thread::hardware_concurrency());
    printf("list_seconds %.6f\n", list);
    FreeScene(&scene);
    return list < 0.0 ? 1 : 0;
}
