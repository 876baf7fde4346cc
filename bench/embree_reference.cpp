// bench/embree_reference.cpp: the precomputation of a no-display run done with Embree 3, as a
// reference for the speed of Velucast's whole run.
//
// It does what `velucast -nd -nc` does up to the cache files: imports the scene with Velucast's
// import, builds Embree's BVH over it, draws Velucast's samples, and for each distinct
// (mesh, vertex, diffuse colour) pair runs both passes: the unshadowed projection (the same
// routine Velucast calls), then the shadowed one, which casts one ray per sample above the
// vertex's tangent plane (from the vertex along the sample direction, ignoring hits nearer
// than 0.001) and sums the samples whose rays meet nothing with Velucast's own sums
// (ProjectOpenTransfer). The pairs are spread over the program's own threads, with a device of
// as many threads for the build.
//
// --query occluded (the default) asks Embree with rtcOccluded1, --query nearest with
// rtcIntersect1 for the same rays. --engine velucast runs the same program with Velucast's
// queries instead (QueryRay, or for --query nearest QueryNearestHitsFrom, given each vertex's
// rays together as the interreflected pass gives them), so that the nearest-hit query can be
// compared on the same rays, whole process against whole process. Embree works in single precision,
// so its answers may differ from Velucast's on rays that graze an edge; --check N compares every
// Nth pair's answers with Velucast's query and reports the share that agree.
//
// Usage: velucast_embree_reference SCENE.3ds SAMPLES BANDS [--threads N] [--engine embree|velucast]
//                                  [--query occluded|nearest] [--check N] [--pairs N]
// --threads 0 (the default is 1) uses every core. --pairs N keeps to the first N pairs, for
// looking into one part of a large scene. Prints lines of "name value".
#include <embree3/rtcore.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "raytrace/nearest_hit.h"
#include "raytrace/raytrace.h"
#include "scene/scene.h"
#include "sh/projection.h"
#include "sh/samples.h"

namespace {

const double SHADOW_RAY_LIMIT = 1e10;

typedef std::chrono::steady_clock Clock;

double Since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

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
    std::vector<int> next;  // per pair, the next pair of its vertex, or -1
    for (int m = 0; m < scene.mesh_count; ++m) {
        const SceneMesh& mesh = scene.meshes[m];
        std::vector<int> first(static_cast<size_t>(mesh.vertex_count), -1);
        for (int f = 0; f < mesh.face_count; ++f) {
            const SceneFace& face = mesh.faces[f];
            const double* colour = face.material == -1 ? scene.default_material.diffuse
                                                       : scene.materials[face.material].diffuse;
            for (int c = 0; c < 3; ++c) {
                const int v = face.vertices[c];
                int p = first[static_cast<size_t>(v)];
                while (p >= 0 && !SameColour(pairs[static_cast<size_t>(p)].colour, colour)) {
                    p = next[static_cast<size_t>(p)];
                }
                if (p >= 0) {
                    ++pairs[static_cast<size_t>(p)].corners;
                    continue;
                }
                next.push_back(first[static_cast<size_t>(v)]);
                first[static_cast<size_t>(v)] = static_cast<int>(pairs.size());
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

enum Engine { ENGINE_EMBREE, ENGINE_VELUCAST };
enum Query { QUERY_OCCLUDED, QUERY_NEAREST };

struct Run {
    const Scene* scene;
    const std::vector<Pair>* pairs;
    const std::vector<SphericalSample>* samples;
    int coeff_count;
    Engine engine;
    Query query;
    RTCScene rtc_scene;
    std::vector<ShRgb>* unshadowed;  // a vector per pair
    std::vector<ShRgb>* shadowed;
    std::atomic<size_t> next_unshadowed{0};
    std::atomic<size_t> next_shadowed{0};
    std::atomic<long long> rays{0};
    std::atomic<long long> blocked{0};
    std::mutex mutex;
    Clock::time_point unshadowed_end;
};

// A shadow ray from position along direction, over the same span the
// Velucast queries use, so both engines answer the same question.
void FillShadowRay(RTCRay* ray, const double* position, const double* direction) {
    ray->org_x = static_cast<float>(position[0]);
    ray->org_y = static_cast<float>(position[1]);
    ray->org_z = static_cast<float>(position[2]);
    ray->dir_x = static_cast<float>(direction[0]);
    ray->dir_y = static_cast<float>(direction[1]);
    ray->dir_z = static_cast<float>(direction[2]);
    ray->tnear = static_cast<float>(RAY_MIN_DISTANCE);
    ray->tfar = static_cast<float>(SHADOW_RAY_LIMIT);
    ray->time = 0.0f;
    ray->mask = 0xffffffffu;
    ray->id = 0;
    ray->flags = 0;
}

// Whether the ray from position along direction meets a triangle.
bool Blocked(const Run& run, RTCIntersectContext* context, const double* position,
             const double* direction) {
    if (run.engine == ENGINE_VELUCAST) {
        Ray ray;
        for (int k = 0; k < 3; ++k) {
            ray.origin[k] = position[k];
            ray.dir[k] = direction[k];
        }
        if (run.query == QUERY_OCCLUDED) return QueryRay(&ray, SHADOW_RAY_LIMIT, nullptr) != 0;
        RayHit hit;
        return QueryNearestHit(&ray, SHADOW_RAY_LIMIT, &hit) != 0;
    }
    if (run.query == QUERY_OCCLUDED) {
        RTCRay ray;
        FillShadowRay(&ray, position, direction);
        rtcOccluded1(run.rtc_scene, context, &ray);
        return ray.tfar == -std::numeric_limits<float>::infinity();
    }
    RTCRayHit ray_hit;
    FillShadowRay(&ray_hit.ray, position, direction);
    ray_hit.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    ray_hit.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
    rtcIntersect1(run.rtc_scene, context, &ray_hit);
    return ray_hit.hit.geomID != RTC_INVALID_GEOMETRY_ID;
}

void ShadowedPair(Run* run, RTCIntersectContext* context, size_t p, std::vector<unsigned char>* open) {
    const Pair& pair = (*run->pairs)[p];
    const SceneMesh& mesh = run->scene->meshes[pair.mesh];
    const double* position = mesh.points[pair.vertex];
    const double* normal = mesh.normals[pair.vertex];
    const std::vector<SphericalSample>& samples = *run->samples;
    const int sample_count = static_cast<int>(samples.size());
    // The rays first, then the sums over the open samples in sample order.
    long long rays = 0;
    long long blocked = 0;
    const bool together = run->engine == ENGINE_VELUCAST && run->query == QUERY_NEAREST;
    if (together) {
        // Velucast is given the vertex's rays together and answers each of them.
        static thread_local std::vector<double> directions;
        static thread_local std::vector<int> sample_of;
        static thread_local std::vector<RayHit> hits;
        static thread_local std::vector<unsigned char> found;
        directions.clear();
        sample_of.clear();
        for (int s = 0; s < sample_count; ++s) {
            (*open)[static_cast<size_t>(s)] = 0;
            if (!(Cosine(normal, samples[s].direction) > 0.0)) continue;
            directions.insert(directions.end(), samples[s].direction, samples[s].direction + 3);
            sample_of.push_back(s);
        }
        hits.resize(sample_of.size());
        found.resize(sample_of.size());
        QueryNearestHitsFrom(position, directions.data(), static_cast<int>(sample_of.size()),
                             SHADOW_RAY_LIMIT, hits.data(), found.data());
        for (size_t r = 0; r < sample_of.size(); ++r) {
            ++rays;
            if (found[r]) {
                ++blocked;
            } else {
                (*open)[static_cast<size_t>(sample_of[r])] = 1;
            }
        }
    }
    for (int s = 0; s < sample_count && !together; ++s) {
        unsigned char is_open = 0;
        if (Cosine(normal, samples[s].direction) > 0.0) {
            ++rays;
            if (Blocked(*run, context, position, samples[s].direction)) {
                ++blocked;
            } else {
                is_open = 1;
            }
        }
        (*open)[static_cast<size_t>(s)] = is_open;
    }
    ShRgb* out = &(*run->shadowed)[p * static_cast<size_t>(run->coeff_count)];
    ProjectOpenTransfer(normal, pair.colour, samples.data(), open->data(), out, sample_count,
                        run->coeff_count);
    run->rays += rays;
    run->blocked += blocked;
}

void Worker(Run* run) {
    const std::vector<Pair>& pairs = *run->pairs;
    const size_t n = static_cast<size_t>(run->coeff_count);
    const int sample_count = static_cast<int>(run->samples->size());
    for (;;) {
        const size_t first = run->next_unshadowed.fetch_add(UNSHADOWED_BATCH);
        if (first >= pairs.size()) break;
        const size_t end = std::min(first + UNSHADOWED_BATCH, pairs.size());
        const double* normals[UNSHADOWED_BATCH];
        const double* colours[UNSHADOWED_BATCH];
        ShRgb* outs[UNSHADOWED_BATCH];
        for (size_t p = first; p < end; ++p) {
            normals[p - first] = run->scene->meshes[pairs[p].mesh].normals[pairs[p].vertex];
            colours[p - first] = pairs[p].colour;
            outs[p - first] = &(*run->unshadowed)[p * n];
        }
        ProjectUnshadowedTransfers(static_cast<int>(end - first), normals, colours,
                                   run->samples->data(), outs, sample_count, run->coeff_count);
    }
    {
        // The unshadowed pass ends when its last pair does.
        std::lock_guard<std::mutex> lock(run->mutex);
        run->unshadowed_end = std::max(run->unshadowed_end, Clock::now());
    }
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    std::vector<unsigned char> open(static_cast<size_t>(sample_count));
    for (;;) {
        const size_t p = run->next_shadowed.fetch_add(1);
        if (p >= pairs.size()) break;
        ShadowedPair(run, &context, p, &open);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Clock::time_point process_start = Clock::now();
    int check_every = 0;
    int threads = 1;
    long pair_limit = -1;
    Engine engine = ENGINE_EMBREE;
    Query query = QUERY_OCCLUDED;
    bool usage = argc < 4;
    for (int i = 4; i < argc && !usage; ++i) {
        const std::string option = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!value) {
            usage = true;
        } else if (option == "--check") {
            check_every = atoi(value);
        } else if (option == "--pairs") {
            pair_limit = atol(value);
        } else if (option == "--threads") {
            threads = atoi(value);
        } else if (option == "--engine" && (strcmp(value, "embree") == 0 || strcmp(value, "velucast") == 0)) {
            engine = strcmp(value, "embree") == 0 ? ENGINE_EMBREE : ENGINE_VELUCAST;
        } else if (option == "--query" && (strcmp(value, "occluded") == 0 || strcmp(value, "nearest") == 0)) {
            query = strcmp(value, "occluded") == 0 ? QUERY_OCCLUDED : QUERY_NEAREST;
        } else {
            usage = true;
        }
        ++i;
    }
    if (usage || threads < 0 || check_every < 0) {
        fprintf(stderr,
                "usage: %s SCENE.3ds SAMPLES BANDS [--threads N] [--engine embree|velucast] "
                "[--query occluded|nearest] [--check N]\n",
                argv[0]);
        return 2;
    }
    if (threads == 0) threads = static_cast<int>(std::thread::hardware_concurrency());
    if (threads < 1) threads = 1;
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

    // Velucast's tree only where Velucast's queries are asked: Embree's program has no use for
    // it, and building it would only add to the time of the side it is compared with.
    Clock::time_point phase = Clock::now();
    if (engine == ENGINE_VELUCAST || check_every > 0) BuildBsp();
    const double bsp_seconds = Since(phase);

    RTCDevice device = nullptr;
    RTCScene rtc_scene = nullptr;
    double build_seconds = 0.0;
    if (engine == ENGINE_EMBREE || check_every > 0) {
        const std::string config = "threads=" + std::to_string(threads);
        device = rtcNewDevice(config.c_str());
        if (!device) {
            fprintf(stderr, "cannot create the Embree device\n");
            return 1;
        }
        phase = Clock::now();
        rtc_scene = BuildEmbreeScene(device, scene);
        build_seconds = Since(phase);
    }

    std::vector<SphericalSample> samples(static_cast<size_t>(sample_count));
    std::vector<double> values(static_cast<size_t>(sample_count) * coeff_count);
    for (int s = 0; s < sample_count; ++s) samples[s].sh_values = &values[static_cast<size_t>(s) * coeff_count];
    ResetRandom();
    GenerateSphericalSamples(samples.data(), n, bands);

    std::vector<Pair> pairs = FindPairs(scene);
    if (pair_limit >= 0 && static_cast<size_t>(pair_limit) < pairs.size()) pairs.resize(static_cast<size_t>(pair_limit));
    std::vector<ShRgb> unshadowed(pairs.size() * static_cast<size_t>(coeff_count));
    std::vector<ShRgb> shadowed(pairs.size() * static_cast<size_t>(coeff_count));

    Run run;
    run.scene = &scene;
    run.pairs = &pairs;
    run.samples = &samples;
    run.coeff_count = coeff_count;
    run.engine = engine;
    run.query = query;
    run.rtc_scene = rtc_scene;
    run.unshadowed = &unshadowed;
    run.shadowed = &shadowed;

    phase = Clock::now();
    run.unshadowed_end = phase;
    std::vector<std::thread> workers;
    for (int t = 1; t < threads; ++t) workers.emplace_back(Worker, &run);
    Worker(&run);
    for (std::thread& worker : workers) worker.join();
    const double passes_seconds = Since(phase);
    const double unshadowed_seconds = std::chrono::duration<double>(run.unshadowed_end - phase).count();

    long long corners = 0;
    for (const Pair& pair : pairs) corners += pair.corners;
    printf("engine %s\n", engine == ENGINE_EMBREE ? "embree" : "velucast");
    printf("query %s\n", query == QUERY_OCCLUDED ? "occluded" : "nearest");
    printf("threads %d\n", threads);
    printf("triangles %d\n", scene.triangle_count);
    printf("meshes %d\n", scene.mesh_count);
    printf("corners %lld\n", corners);
    printf("pairs %zu\n", pairs.size());
    printf("rays %lld\n", run.rays.load());
    printf("occluded %lld\n", run.blocked.load());
    printf("bsp_seconds %.3f\n", bsp_seconds);
    printf("build_seconds %.3f\n", build_seconds);
    printf("unshadowed_seconds %.3f\n", unshadowed_seconds);
    printf("passes_seconds %.3f\n", passes_seconds);

    if (check_every > 0) {
        // Embree's answers against Velucast's on every check_every-th pair.
        Run check;
        check.query = query;
        check.rtc_scene = rtc_scene;
        RTCIntersectContext context;
        rtcInitIntersectContext(&context);
        long long checked = 0;
        long long agree = 0;
        for (size_t p = 0; p < pairs.size(); p += static_cast<size_t>(check_every)) {
            const SceneMesh& mesh = scene.meshes[pairs[p].mesh];
            const double* position = mesh.points[pairs[p].vertex];
            const double* normal = mesh.normals[pairs[p].vertex];
            for (int s = 0; s < sample_count; ++s) {
                if (!(Cosine(normal, samples[s].direction) > 0.0)) continue;
                check.engine = ENGINE_EMBREE;
                const bool embree_blocked = Blocked(check, &context, position, samples[s].direction);
                check.engine = ENGINE_VELUCAST;
                const bool velucast_blocked = Blocked(check, &context, position, samples[s].direction);
                agree += embree_blocked == velucast_blocked ? 1 : 0;
                ++checked;
            }
        }
        printf("checked_rays %lld\n", checked);
        printf("agreement %.6f\n", checked ? static_cast<double>(agree) / static_cast<double>(checked) : 1.0);
    }
    FreeRayObjects();

    if (rtc_scene) rtcReleaseScene(rtc_scene);
    if (device) rtcReleaseDevice(device);
    FreeScene(&scene);
    printf("seconds %.3f\n", Since(process_start));
    return 0;
}
