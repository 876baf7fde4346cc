// bench/subdivision.cpp: what uniform and adaptive subdivision buy, and what the refinement
// costs, on one scene.
//
// The error of a mesh is the largest difference, over the vertices of a reference mesh (the
// scene subdivided uniformly at LEN / 4), between the reference's shadowed coefficient 0 and the
// value interpolated at that point from the tested mesh's face that holds it. Both are taken
// for a white surface (a corner's value divided by its face's brightest colour channel), so
// that a vertex on a material border compares alike from either side. Printed for the scene
// subdivided uniformly at LEN, and refined adaptively with threshold T from the scene
// subdivided at START: vertices, error (and where the largest lies: the reference's point, the
// mesh, the tested and the reference value there), and for the adaptive run the seconds of the
// refinement itself (finding and splitting edges, rebuilding the trees, carrying vectors over) over
// the seconds of the whole run from the import to the caches written.
//
// The reference's own values are the white vectors themselves, summed straight from each
// vertex's rays, so that a reference of millions of vertices fits the memory. START 0 starts
// from the file's own mesh; LEN 0 runs the adaptive meshes alone, for their cost.
//
// Usage: velucast_bench_subdivision SCENE.3ds [LEN START T LEVELS SAMPLES THREADS [MIN_EDGE]]
//        (START and T may each be a comma-separated list: every pair is run against the same
//        reference)
//        velucast_bench_subdivision --floor-and-box OUT.3ds (writes the floor-and-box fixture)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/thread_count.h"
#include "driver/adaptive.h"
#include "driver/cache.h"
#include "driver/shard_part.h"
#include "driver/transfer_pass.h"
#include "raytrace/raytrace.h"
#include "scene/refine.h"
#include "scene/scene_file.h"
#include "scene_writer.h"
#include "sh/projection.h"
#include "sh/samples.h"
#include "sh/vertex_rays.h"

namespace {

const int BANDS = 4;
const int COEFFS = BANDS * BANDS;

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Every corner of a mesh: its position and its white shadowed coefficient 0.
// A refined face keeps its original face's normal, so that normal tells which original face a
// point lies on, also where two objects pass through each other.
struct TestedMesh {
    std::vector<std::array<double, 3>> corner_points;
    std::vector<double> corner_values;
    std::vector<std::array<double, 3>> face_normals;
};

struct Tested {
    std::vector<TestedMesh> meshes;
    long long vertices = 0;
    double refine_seconds = 0.0;
    double run_seconds = 0.0;
};

double WhiteValue(const Scene& scene, const SceneFace& face, const ShRgb& c0) {
    const double* colour = FaceMaterial(scene, face).diffuse;
    int ch = 0;
    for (int k = 1; k < 3; ++k) {
        if (colour[k] > colour[ch]) ch = k;
    }
    if (!(colour[ch] > 0.0)) return 0.0;
    return (ch == 0 ? c0.r : ch == 1 ? c0.g : c0.b) / colour[ch];
}

Tested Collect(const Scene& scene, const std::vector<ShRgb>& corners) {
    Tested t;
    size_t corner = 0;
    for (int m = 0; m < scene.mesh_count; ++m) {
        const SceneMesh& mesh = scene.meshes[m];
        TestedMesh tm;
        for (int f = 0; f < mesh.face_count; ++f) {
            const double* n = mesh.faces[f].normal;
            tm.face_normals.push_back({{n[0], n[1], n[2]}});
            for (int v : mesh.faces[f].vertices) {
                tm.corner_points.push_back(
                    {{mesh.points[v][0], mesh.points[v][1], mesh.points[v][2]}});
                tm.corner_values.push_back(
                    WhiteValue(scene, mesh.faces[f], corners[corner * COEFFS]));
                ++corner;
            }
        }
        t.meshes.push_back(std::move(tm));
    }
    t.vertices = CountUsedVertices(scene);
    return t;
}

struct Run {
    std::string scene_file;
    double sub = 0.0;
    double threshold = 0.0;
    int levels = 4;
    int samples = 100;
    int threads = 0;
    double min_edge = 0.0;  // 0: the program's default
};

// One run in this process, as the program makes it, with the passes' output silenced.
Tested RunOnce(const Run& run, SphericalSample* samples) {
    const double start = Now();
    Scene scene{};
    ResetRayTracer();
    SceneFileOptions options;
    if (ImportSceneFile(run.scene_file.c_str(), &scene, COEFFS, options) != 1) exit(1);
    if (run.sub > 0.0) {
        if (SubdivideUniform(&scene, COEFFS, run.sub) != REFINE_DONE) exit(1);
        ReplaceRayTriangles(scene);
    }
    BuildBsp(run.threads);
    TransferPassInput pass;
    pass.scene = &scene;
    pass.samples = samples;
    pass.sample_count = run.samples * run.samples;
    pass.bands = BANDS;
    pass.coeff_count = COEFFS;
    pass.threads = run.threads;
    pass.no_cache = true;
    pass.scene_file = run.scene_file;
    pass.cache_variant = "bench";
    pass.up_axis = 'z';
    Tested tested;
    if (run.threshold > 0.0) {
        AdaptiveInput input;
        input.pass = pass;
        input.options.subdivide_length = run.sub;
        input.options.threshold = run.threshold;
        input.options.levels = static_cast<uint32_t>(run.levels);
        input.keep_corners = true;
        input.options.min_edge =
            run.min_edge > 0.0 ? run.min_edge : UsedPointsDiagonal(scene) * 1e-3;
        AdaptiveResult result;
        if (RunAdaptiveRefinement(input, &result) != 0) exit(1);
        tested = Collect(scene, result.corners[1]);
        tested.refine_seconds = result.refine_seconds;
    } else {
        std::vector<ShRgb> corners(static_cast<size_t>(CacheFileSize(scene, COEFFS)) /
                                   sizeof(ShRgb));
        pass.use_cache_file = false;
        pass.corner_vectors = corners.data();
        ProcessTransferPass(PASS_UNSHADOWED, pass);
        ProcessTransferPass(PASS_SHADOWED, pass);
        tested = Collect(scene, corners);
    }
    tested.run_seconds = Now() - start;
    FreeScene(&scene);
    FreeRayObjects();
    return tested;
}

// The reference as RunOnce would make it, but lean enough for a mesh of millions of vertices:
// each vertex's white shadowed coefficient 0 summed straight from its rays, with no vector or
// cache record of all the coefficients kept for it. A face of a black material counts 0, as
// WhiteValue gives it.
Tested ReferenceRun(const Run& run, SphericalSample* samples) {
    Scene scene{};
    ResetRayTracer();
    SceneFileOptions options;
    if (ImportSceneFile(run.scene_file.c_str(), &scene, 1, options) != 1) exit(1);
    if (SubdivideUniform(&scene, 1, run.sub) != REFINE_DONE) exit(1);
    ReplaceRayTriangles(scene);
    BuildBsp(run.threads);
    std::vector<std::pair<int, int>> vertices;
    std::vector<std::vector<double>> values(static_cast<size_t>(scene.mesh_count));
    for (int m = 0; m < scene.mesh_count; ++m) {
        values[m].assign(static_cast<size_t>(scene.meshes[m].vertex_count), 0.0);
        for (int v = 0; v < scene.meshes[m].vertex_count; ++v) vertices.push_back({m, v});
    }
    const double white[3] = {1.0, 1.0, 1.0};
    std::atomic<size_t> next{0};
    auto work = [&] {
        VertexRays rays;
        for (size_t k = next.fetch_add(1); k < vertices.size(); k = next.fetch_add(1)) {
            const SceneMesh& mesh = scene.meshes[vertices[k].first];
            const int v = vertices[k].second;
            rays.Cast(mesh.points[v], mesh.normals[v], samples, run.samples * run.samples);
            ShRgb sum{0, 0, 0};
            SumShadowedTransfer(rays, white, &sum, 1);
            values[vertices[k].first][static_cast<size_t>(v)] = sum.r;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 1; t < ThreadCount(run.threads); ++t) threads.emplace_back(work);
    work();
    for (std::thread& thread : threads) thread.join();

    Tested t;
    for (int m = 0; m < scene.mesh_count; ++m) {
        const SceneMesh& mesh = scene.meshes[m];
        TestedMesh tm;
        for (int f = 0; f < mesh.face_count; ++f) {
            const double* n = mesh.faces[f].normal;
            tm.face_normals.push_back({{n[0], n[1], n[2]}});
            const double* colour = FaceMaterial(scene, mesh.faces[f]).diffuse;
            const bool black = !(std::max(colour[0], std::max(colour[1], colour[2])) > 0.0);
            for (int v : mesh.faces[f].vertices) {
                tm.corner_points.push_back(
                    {{mesh.points[v][0], mesh.points[v][1], mesh.points[v][2]}});
                tm.corner_values.push_back(black ? 0.0 : values[m][static_cast<size_t>(v)]);
            }
        }
        t.meshes.push_back(std::move(tm));
    }
    t.vertices = CountUsedVertices(scene);
    FreeScene(&scene);
    FreeRayObjects();
    return t;
}

// The value at point p of the tested mesh's face that holds it, through a grid of the faces;
// false when no face holds it.
class Locator {
  public:
    Locator(const TestedMesh& mesh, double cell) : mesh_(mesh), cell_(cell) {
        for (size_t f = 0; 3 * f < mesh.corner_points.size(); ++f) {
            int lo[3], hi[3];
            for (int i = 0; i < 3; ++i) {
                double a = mesh.corner_points[3 * f][i], b = a;
                for (int c = 1; c < 3; ++c) {
                    a = std::min(a, mesh.corner_points[3 * f + c][i]);
                    b = std::max(b, mesh.corner_points[3 * f + c][i]);
                }
                lo[i] = Cell(a - 1e-9);
                hi[i] = Cell(b + 1e-9);
            }
            for (int x = lo[0]; x <= hi[0]; ++x)
                for (int y = lo[1]; y <= hi[1]; ++y)
                    for (int z = lo[2]; z <= hi[2]; ++z)
                        grid_[std::make_tuple(x, y, z)].push_back(f);
        }
    }

    bool Value(const std::array<double, 3>& p, const std::array<double, 3>& normal,
               double* value) const {
        auto found = grid_.find(std::make_tuple(Cell(p[0]), Cell(p[1]), Cell(p[2])));
        if (found == grid_.end()) return false;
        double best = 1e300;
        for (size_t f : found->second) {
            if (mesh_.face_normals[f] != normal) continue;
            double w[3] = {0, 0, 0};
            const double miss = Weights(f, p, w);
            if (miss < best) {
                best = miss;
                *value = w[0] * mesh_.corner_values[3 * f] + w[1] * mesh_.corner_values[3 * f + 1] +
                         w[2] * mesh_.corner_values[3 * f + 2];
            }
        }
        return best < 1e-6;
    }

  private:
    int Cell(double x) const { return static_cast<int>(std::floor(x / cell_)); }

    // Barycentric weights of p in face f, clamped; returns how far p lies off the face.
    double Weights(size_t f, const std::array<double, 3>& p, double w[3]) const {
        const auto& a = mesh_.corner_points[3 * f];
        const auto& b = mesh_.corner_points[3 * f + 1];
        const auto& c = mesh_.corner_points[3 * f + 2];
        double e0[3], e1[3], d[3];
        for (int i = 0; i < 3; ++i) {
            e0[i] = b[i] - a[i];
            e1[i] = c[i] - a[i];
            d[i] = p[i] - a[i];
        }
        auto dot = [](const double* u, const double* v) {
            return u[0] * v[0] + u[1] * v[1] + u[2] * v[2];
        };
        const double d00 = dot(e0, e0), d01 = dot(e0, e1), d11 = dot(e1, e1);
        const double d20 = dot(d, e0), d21 = dot(d, e1);
        const double denom = d00 * d11 - d01 * d01;
        if (!(denom > 0.0)) return 1e300;
        const double v = (d11 * d20 - d01 * d21) / denom;
        const double u = (d00 * d21 - d01 * d20) / denom;
        w[0] = 1 - v - u;
        w[1] = v;
        w[2] = u;
        double off = 0.0;
        for (int k = 0; k < 3; ++k) off = std::max(off, -w[k]);
        double q[3];
        for (int i = 0; i < 3; ++i) q[i] = a[i] + v * e0[i] + u * e1[i] - p[i];
        const double scale = std::sqrt(std::max(d00, d11));
        return std::max(off, std::sqrt(dot(q, q)) / scale);
    }

    const TestedMesh& mesh_;
    double cell_;
    std::map<std::tuple<int, int, int>, std::vector<size_t>> grid_;
};

// The largest difference and where it lies: the reference's point, its mesh and both values.
struct ErrorAt {
    double error = 0.0;
    std::array<double, 3> point{{0, 0, 0}};
    size_t mesh = 0;
    double reference = 0.0, tested = 0.0;
};

ErrorAt Error(const Tested& reference, const Tested& tested, double cell) {
    ErrorAt worst;
    for (size_t m = 0; m < reference.meshes.size(); ++m) {
        const Locator locate(tested.meshes[m], cell);
        const TestedMesh& ref = reference.meshes[m];
        for (size_t k = 0; k < ref.corner_points.size(); ++k) {
            double value = 0.0;
            if (!locate.Value(ref.corner_points[k], ref.face_normals[k / 3], &value)) continue;
            const double d = std::fabs(value - ref.corner_values[k]);
            if (d > worst.error) {
                worst.error = d;
                worst.point = ref.corner_points[k];
                worst.mesh = m;
                worst.reference = ref.corner_values[k];
                worst.tested = value;
            }
        }
    }
    return worst;
}

void PrintError(FILE* out, const ErrorAt& e) {
    fprintf(out, "%.4f | at (%.3f, %.3f, %.3f) of mesh %zu: %.3f, not %.3f", e.error, e.point[0],
            e.point[1], e.point[2], e.mesh, e.tested, e.reference);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--floor-and-box") {
        return WriteScene3ds(argv[2], FloorAndBox()) ? 0 : 1;
    }
    if (argc != 2 && argc != 8 && argc != 9) {
        fprintf(stderr, "usage: %s SCENE.3ds [LEN START T LEVELS SAMPLES THREADS [MIN_EDGE]]\n",
                argv[0]);
        return 2;
    }
    Run run;
    run.scene_file = argv[1];
    double length = 0.25;
    std::vector<double> starts = {1.0}, thresholds = {0.4};
    auto list = [](const char* text) {
        std::vector<double> values;
        for (const char* p = text; *p;) {
            char* end = nullptr;
            values.push_back(strtod(p, &end));
            p = *end == ',' ? end + 1 : end;
            if (end == p && *p) break;
        }
        return values;
    };
    if (argc >= 8) {
        length = atof(argv[2]);
        starts = list(argv[3]);
        thresholds = list(argv[4]);
        run.levels = atoi(argv[5]);
        run.samples = atoi(argv[6]);
        run.threads = atoi(argv[7]);
        if (argc == 9) run.min_edge = atof(argv[8]);
    }
    // The results go to the real standard output; the passes' lines go nowhere.
    FILE* out = fdopen(dup(1), "w");
    if (!out || !freopen("/dev/null", "w", stdout)) return 1;

    std::vector<SphericalSample> samples(static_cast<size_t>(run.samples * run.samples));
    std::vector<double> values(samples.size() * COEFFS);
    for (size_t s = 0; s < samples.size(); ++s) samples[s].sh_values = &values[s * COEFFS];
    GenerateSphericalSamples(samples.data(), run.samples, BANDS);

    fprintf(out, "scene %s, %d x %d samples, %d threads\n", run.scene_file.c_str(), run.samples,
            run.samples, run.threads);
    if (run.min_edge > 0.0) fprintf(out, "adaptive runs with -me %g\n", run.min_edge);
    // LEN 0: the adaptive runs' cost alone, without the reference, the uniform mesh or errors.
    const bool errors = length > 0.0;
    Run reference = run;
    reference.threshold = 0.0;
    reference.sub = length / 4;
    Tested ref, uni;
    fprintf(out,
            "| mesh | vertices | error | largest error | refinement |\n|---|---|---|---|---|\n");
    if (errors) {
        ref = ReferenceRun(reference, samples.data());
        fprintf(out, "| reference, -sub %g | %lld | 0 | | |\n", reference.sub, ref.vertices);
        fflush(out);
        Run uniform = reference;
        uniform.sub = length;
        uni = RunOnce(uniform, samples.data());
        fprintf(out, "| uniform, -sub %g | %lld | ", uniform.sub, uni.vertices);
        PrintError(out, Error(ref, uni, length));
        fprintf(out, " | |\n");
        fflush(out);
    }
    for (double start_length : starts) {
        for (double threshold : thresholds) {
            Run adaptive = run;
            adaptive.sub = start_length;
            adaptive.threshold = threshold;
            const Tested ada = RunOnce(adaptive, samples.data());
            fprintf(out, "| adaptive, -sub %g -ad %g -adl %d | %lld", adaptive.sub, threshold,
                    run.levels, ada.vertices);
            if (errors) {
                fprintf(out, " (%.1f%% of uniform) | ", 100.0 * ada.vertices / uni.vertices);
                PrintError(out, Error(ref, ada, length));
            } else {
                fprintf(out, " | | ");
            }
            fprintf(out, " | %.4f s of a %.3f s run (%.1f%%) |\n", ada.refine_seconds,
                    ada.run_seconds, 100.0 * ada.refine_seconds / ada.run_seconds);
            fflush(out);
        }
    }
    fclose(out);
    return 0;
}
