// bench/glossy_view.cpp: the glossy colours of a new view, the transferred light given, as the
// viewer's glossy mode computes them for every vertex, on one thread; and the transferred light
// itself, which a change of the light recomputes. Prints figures; checks nothing.
//
// Usage: velucast_bench_glossy_view SCENE.3ds BANDS
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "raytrace/raytrace.h"
#include "scene/scene.h"
#include "sh/glossy.h"

namespace {

using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// A fixed sequence of values in -1 .. 1, so that every run times the same sums.
double NextValue(unsigned* state) {
    *state = *state * 1664525u + 1013904223u;
    // The shift drops the low 8 bits, the least random ones of such a generator, and leaves 24
    // bits, 0 to 16777215. Dividing by 2^23 and taking 1 away gives -1 up to just under 1. From
    // state 1 the next state is 1015568748, which shifts to 3967065 and gives about -0.527.
    return static_cast<double>(*state >> 8) / 8388608.0 - 1.0;
}

// Sorts its own copy, so the caller's timings keep their order. An even count would give the upper
// of the two middle values, and the list must not be empty.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s SCENE.3ds BANDS\n", argv[0]);
        return 2;
    }
    const int bands = atoi(argv[2]);
    // atoi gives 0 for text that is not a number, so that is turned away here as well.
    if (bands < 1 || bands > 20) {
        fprintf(stderr, "bands must be 1 to 20\n");
        return 2;
    }
    const int n = bands * bands;
    Scene scene = {};
    ResetRayTracer();
    if (ImportScene(argv[1], &scene, n) != 1) return 1;

    // Every vertex a face uses, with its last corner's material, as the viewer draws it.
    std::vector<std::vector<double>> lobes(static_cast<size_t>(scene.material_count) + 1,
                                           std::vector<double>(static_cast<size_t>(bands)));
    // Slot k + 1 holds material k, so the default material, -1, lands in slot 0 and a face's
    // material number plus 1 finds its lobe.
    for (int k = -1; k < scene.material_count; ++k) {
        const SceneMaterial& m = k < 0 ? scene.default_material : scene.materials[k];
        PhongLobeCoefficients(GlossyExponent(m.shininess), bands,
                              lobes[static_cast<size_t>(k + 1)].data());
    }
    // Running totals that number the vertices of all meshes in one sequence: meshes of 3 and 5
    // vertices give 0, 3, 8, so vertex 2 of the second mesh is record 5. The last entry is the
    // number of records.
    std::vector<size_t> base(static_cast<size_t>(scene.mesh_count) + 1, 0);
    for (int m = 0; m < scene.mesh_count; ++m)
        base[m + 1] = base[m] + static_cast<size_t>(scene.meshes[m].vertex_count);
    const size_t records = base.back();
    // -2 marks a vertex that no face uses; -1 cannot, as it stands for the default material.
    std::vector<int> last_face_material(records, -2);
    std::vector<const double*> specular(records, nullptr);
    for (int m = 0; m < scene.mesh_count; ++m) {
        const SceneMesh& mesh = scene.meshes[m];
        for (int f = 0; f < mesh.face_count; ++f) {
            for (int c = 0; c < 3; ++c) {
                const size_t r = base[m] + static_cast<size_t>(mesh.faces[f].vertices[c]);
                // Later faces overwrite earlier ones. Both arrays are set together, so a vertex's
                // lobe and specular colour come from the same face.
                last_face_material[r] = mesh.faces[f].material;
                specular[r] = FaceMaterial(scene, mesh.faces[f]).specular;
            }
        }
    }
    // Matrices and a light of fixed pseudo-random values: the time does not depend on them.
    unsigned state = 1;
    const size_t matrix = GlossyMatrixSize(n);
    // Unused records get a matrix too, so that r * matrix finds a record's matrix without a second
    // index.
    std::vector<double> matrices(records * matrix);
    for (double& v : matrices) v = NextValue(&state);
    std::vector<ShRgb> light(static_cast<size_t>(n));
    for (ShRgb& c : light) c = ShRgb{NextValue(&state), NextValue(&state), NextValue(&state)};
    std::vector<ShRgb> transfer(records * static_cast<size_t>(n));
    std::vector<GlossyVertex> vertices;
    std::vector<double> lights_ms;
    // Each round writes the same results over the last, so the views below can use what the final
    // round leaves.
    for (int round = 0; round < 5; ++round) {
        const Clock::time_point start = Clock::now();
        for (size_t r = 0; r < records; ++r) {
            if (last_face_material[r] == -2) continue;
            TransferLight(&matrices[r * matrix], light.data(),
                          &transfer[r * static_cast<size_t>(n)], n);
        }
        lights_ms.push_back(Milliseconds(start, Clock::now()));
    }
    for (int m = 0; m < scene.mesh_count; ++m) {
        const SceneMesh& mesh = scene.meshes[m];
        for (int v = 0; v < mesh.vertex_count; ++v) {
            const size_t r = base[m] + static_cast<size_t>(v);
            if (last_face_material[r] == -2) continue;
            // The entry only points into the scene, lobes and transfer, so none of them may be
            // resized or freed before the last view is timed.
            vertices.push_back(
                GlossyVertex{mesh.points[v], mesh.normals[v], specular[r],
                             lobes[static_cast<size_t>(last_face_material[r] + 1)].data(),
                             &transfer[r * static_cast<size_t>(n)]});
        }
    }
    // New views: the first camera turned about the scene's z axis, step by step.
    const double* camera = scene.camera_count > 0 ? scene.cameras[0].position : nullptr;
    const double start_eye[3] = {camera ? camera[0] : 10.0, camera ? camera[1] : -10.0,
                                 camera ? camera[2] : 5.0};
    std::vector<ShRgb> colours(vertices.size());
    std::vector<double> views_ms;
    // The angles run from 0 to 6.0 radians, just short of a full turn, so no view repeats. The eye
    // keeps its height and its distance from the axis.
    for (int view = 0; view < 21; ++view) {
        const double a = view * 0.3;
        const double eye[3] = {start_eye[0] * std::cos(a) - start_eye[1] * std::sin(a),
                               start_eye[0] * std::sin(a) + start_eye[1] * std::cos(a),
                               start_eye[2]};
        const Clock::time_point start = Clock::now();
        GlossyColours(vertices.data(), 0, vertices.size(), eye, bands, colours.data());
        views_ms.push_back(Milliseconds(start, Clock::now()));
    }
    printf("Glossy colours of a new view, %s: %d triangles, %zu vertices, %d bands, one thread:\n",
           argv[1], scene.triangle_count, vertices.size(), bands);
    printf("  a new view (T given): median %.2f ms, fastest %.2f ms over %zu views\n",
           Median(views_ms), *std::min_element(views_ms.begin(), views_ms.end()), views_ms.size());
    printf("  the transferred light T = M L after a change of the light: median %.2f ms\n",
           Median(lights_ms));
    printf("  the matrices, held once: %.1f MiB (%zu doubles per vertex record)\n",
           static_cast<double>(matrices.size() * sizeof(double)) / (1 << 20), matrix);
    // The vertices point at the scene's points and normals, so it is freed only after the last
    // view.
    FreeScene(&scene);
    FreeRayObjects();
    return 0;
}
