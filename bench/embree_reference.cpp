// bench/embree_reference.cpp: casts the shadowed pass's rays through Embree 3, as a reference
// for the speed of Velucast's own ray tracer.
//
// It imports the scene with Velucast's import and draws Velucast's samples, then for each
// distinct (mesh, vertex, diffuse colour) pair casts one occlusion ray per sample above the
// vertex's tangent plane: from the vertex along the sample direction, ignoring hits nearer
// than 0.001, as the shadowed transfer does. Only the ray loop is timed, on one thread.
// Embree works in single precision, so its answers may differ from Velucast's on rays that
// graze an edge; --check N compares every Nth pair's answers with QueryRay and reports the
// share that agree, and the time QueryRay took on those rays. With --velucast-only Embree is
// left out and only QueryRay is timed (for profiling the query alone).
//
// Usage: velucast_embree_reference SCENE.3ds SAMPLES BANDS [--check N [--velucast-only]]
// Prints lines of "name value".
#include <embree3/rtcore.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "raytrace/raytrace.h"
#include "scene/scene.h"
#include "sh/samples.h"

namespace {

struct Pair {
    int mesh;
    int vertex;
    const double* colour;
    int corners;  // face corners that share the pair
};

bool SameColour(const double* a, const double* b) { return memcmp(a, b, 3 * sizeof(double)) == 0; }

// Every distinct (mesh, vertex, diffuse colour) pair, in the order in which the vertex loop
// first meets it.
std::vector<Pair> FindPairs(const Scene& scene) {
    std::vector<Pair> pairs;
    for (int m = 0; m < scene.mesh_count; ++m) {
        const SceneMesh& mesh = scene.meshes[m];
        // Per vertex, the indices of its pairs found so far.
        std::vector<std::vector<int>> seen(static_cast<size_t>(mesh.vertex_count));
        for (int f = 0; f < mesh.face_count; ++f) {
            const SceneFace& face = mesh.faces[f];
            const double* colour = face.material == -1 ? scene.default_material.diffuse
                                                       : scene.materials[face.material].diffuse;
            for (int c = 0; c < 3; ++c) {
                const int v = face.vertices[c];
                bool found = false;
                for (int index : seen[static_cast<size_t>(v)]) {
                    if (SameColour(pairs[static_cast<size_t>(index)].colour, colour)) {
                        ++pairs[static_cast<size_t>(index)].corners;
                        found = true;
                        break;
                    }
                }
                if (found) continue;
                seen[static_cast<size_t>(v)].push_back(static_cast<int>(pairs.size()));
                pairs.push_back({m, v, colour, 1});
            }
        }
    }
    return pairs;
}

RTCScene BuildEmbreeScene(RTCDevice device, const Scene& scene) {
    RTCScene rtc_scene = rtcNewScene(device);
    for (int m = 0; m < scene.mesh_count; ++m) {
        const SceneMesh& mesh = scene.meshes[m];
        if (mesh.face_count == 0) continue;
        RTCGeometry geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
        float* points = static_cast<float*>(rtcSetNewGeometryBuffer(
            geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 3 * sizeof(float),
            static_cast<size_t>(mesh.vertex_count)));
        // The scene's points are the file's floats widened, so this is exact.
        for (int v = 0; v < mesh.vertex_count; ++v) {
            for (int k = 0; k < 3; ++k) points[3 * v + k] = static_cast<float>(mesh.points[v][k]);
        }
        unsigned* indices = static_cast<unsigned*>(rtcSetNewGeometryBuffer(
            geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 3 * sizeof(unsigned),
            static_cast<size_t>(mesh.face_count)));
        for (int f = 0; f < mesh.face_count; ++f) {
            for (int c = 0; c < 3; ++c) indices[3 * f + c] = static_cast<unsigned>(mesh.faces[f].vertices[c]);
        }
        rtcCommitGeometry(geometry);
        rtcAttachGeometry(rtc_scene, geometry);
        rtcReleaseGeometry(geometry);
    }
    rtcCommitScene(rtc_scene);
    return rtc_scene;
}

double Cosine(const double* normal, const double* direction) {
    return normal[0] * direction[0] + normal[1] * direction[1] + normal[2] * direction[2];
}

// Casts every pair's rays through Embree and returns the seconds the loop took. Keeps the
// answers of every check_every-th pair.
double CastEmbreeRays(RTCScene rtc_scene, const Scene& scene, const std::vector<Pair>& pairs,
                      const std::vector<SphericalSample>& samples, int check_every, long long* rays,
                      long long* corner_rays, long long* occluded, std::vector<unsigned char>* answers) {
    const int sample_count = static_cast<int>(samples.size());
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    const auto start = std::chrono::steady_clock::now();
    for (size_t p = 0; p < pairs.size(); ++p) {
        const Pair& pair = pairs[p];
        const SceneMesh& mesh = scene.meshes[pair.mesh];
        const double* position = mesh.points[pair.vertex];
        const double* normal = mesh.normals[pair.vertex];
        const bool keep = check_every > 0 && p % static_cast<size_t>(check_every) == 0;
        long long pair_rays = 0;
        for (int s = 0; s < sample_count; ++s) {
            const double* direction = samples[s].direction;
            if (!(Cosine(normal, direction) > 0.0)) continue;
            RTCRay ray;
            ray.org_x = static_cast<float>(position[0]);
            ray.org_y = static_cast<float>(position[1]);
            ray.org_z = static_cast<float>(position[2]);
            ray.dir_x = static_cast<float>(direction[0]);
            ray.dir_y = static_cast<float>(direction[1]);
            ray.dir_z = static_cast<float>(direction[2]);
            ray.tnear = static_cast<float>(RAY_MIN_DISTANCE);
            ray.tfar = 1e10f;
            ray.time = 0.0f;
            ray.mask = 0xffffffffu;
            ray.id = 0;
            ray.flags = 0;
            rtcOccluded1(rtc_scene, &context, &ray);
            const bool hit = ray.tfar == -std::numeric_limits<float>::infinity();
            *occluded += hit ? 1 : 0;
            ++pair_rays;
            if (keep) answers->push_back(hit ? 1 : 0);
        }
        *rays += pair_rays;
        *corner_rays += pair_rays * pair.corners;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    int check_every = 0;
    bool embree = true;
    bool usage = argc < 4;
    for (int i = 4; i < argc && !usage; ++i) {
        if (strcmp(argv[i], "--check") == 0 && i + 1 < argc) {
            check_every = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--velucast-only") == 0) {
            embree = false;
        } else {
            usage = true;
        }
    }
    if (usage || (!embree && check_every < 1)) {
        fprintf(stderr, "usage: %s SCENE.3ds SAMPLES BANDS [--check N [--velucast-only]]\n", argv[0]);
        return 2;
    }
    const char* path = argv[1];
    const int n = atoi(argv[2]);
    const int bands = atoi(argv[3]);
    if (n < 1 || bands < 1) {
        fprintf(stderr, "SAMPLES and BANDS must be positive\n");
        return 2;
    }
    const int sample_count = n * n;
    const int coeff_count = bands * bands;

    Scene scene = {};
    ResetRayTracer();
    // The import prints its progress; keep this program's own output to the result lines.
    fflush(stdout);
    const int saved_stdout = dup(STDOUT_FILENO);
    const int quiet = open("/dev/null", O_WRONLY);
    if (saved_stdout >= 0 && quiet >= 0) dup2(quiet, STDOUT_FILENO);
    const int imported = ImportScene(path, &scene, coeff_count);
    fflush(stdout);
    if (saved_stdout >= 0) dup2(saved_stdout, STDOUT_FILENO);
    if (quiet >= 0) close(quiet);
    if (saved_stdout >= 0) close(saved_stdout);
    if (imported != 1) {
        fprintf(stderr, "cannot import %s\n", path);
        return 1;
    }

    std::vector<SphericalSample> samples(static_cast<size_t>(sample_count));
    std::vector<double> values(static_cast<size_t>(sample_count) * coeff_count);
    for (int s = 0; s < sample_count; ++s) samples[s].sh_values = &values[static_cast<size_t>(s) * coeff_count];
    ResetRandom();
    GenerateSphericalSamples(samples.data(), n, bands);

    const std::vector<Pair> pairs = FindPairs(scene);

    long long rays = 0;
    long long corner_rays = 0;
    long long occluded = 0;
    double build_seconds = 0.0;
    double seconds = 0.0;
    std::vector<unsigned char> answers;
    RTCDevice device = nullptr;
    RTCScene rtc_scene = nullptr;
    if (embree) {
        device = rtcNewDevice("threads=1");
        if (!device) {
            fprintf(stderr, "cannot create the Embree device\n");
            return 1;
        }
        const auto build_start = std::chrono::steady_clock::now();
        rtc_scene = BuildEmbreeScene(device, scene);
        build_seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - build_start).count();
        seconds = CastEmbreeRays(rtc_scene, scene, pairs, samples, check_every, &rays, &corner_rays,
                                 &occluded, &answers);
    }

    long long corners = 0;
    for (const Pair& pair : pairs) corners += pair.corners;
    printf("triangles %d\n", scene.triangle_count);
    printf("meshes %d\n", scene.mesh_count);
    printf("corners %lld\n", corners);
    printf("pairs %zu\n", pairs.size());
    printf("rays %lld\n", rays);
    printf("corner_rays %lld\n", corner_rays);
    printf("occluded %lld\n", occluded);
    printf("build_seconds %.3f\n", build_seconds);
    printf("seconds %.3f\n", seconds);
    printf("rays_per_second %.0f\n", seconds > 0.0 ? static_cast<double>(rays) / seconds : 0.0);

    if (check_every > 0) {
        BuildBsp();
        const auto check_start = std::chrono::steady_clock::now();
        size_t index = 0;
        long long agree = 0;
        for (size_t p = 0; p < pairs.size(); p += static_cast<size_t>(check_every)) {
            const SceneMesh& mesh = scene.meshes[pairs[p].mesh];
            const double* position = mesh.points[pairs[p].vertex];
            const double* normal = mesh.normals[pairs[p].vertex];
            for (int s = 0; s < sample_count; ++s) {
                if (!(Cosine(normal, samples[s].direction) > 0.0)) continue;
                Ray ray;
                for (int k = 0; k < 3; ++k) {
                    ray.origin[k] = position[k];
                    ray.dir[k] = samples[s].direction[k];
                }
                const int hit = QueryRay(&ray, 1e10, nullptr);
                if (embree) agree += (hit == answers[index]) ? 1 : 0;
                ++index;
            }
        }
        const double check_seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - check_start).count();
        printf("checked_rays %zu\n", index);
        printf("check_seconds %.3f\n", check_seconds);
        if (embree) printf("agreement %.6f\n", index ? static_cast<double>(agree) / static_cast<double>(index) : 1.0);
    }
    FreeRayObjects();

    if (rtc_scene) rtcReleaseScene(rtc_scene);
    if (device) rtcReleaseDevice(device);
    FreeScene(&scene);
    return 0;
}
