// driver/adaptive.cpp: the rounds of adaptive refinement and the files they leave.
//
// The rounds measure occlusion on a white surface: a vertex's shadowed minus unshadowed vector
// for colour (1, 1, 1), so that neither the material nor the turn of a smooth normal splits an
// edge, only a shadow across it. The passes compute vectors for the faces' own colours; a
// vertex's white vectors are those divided by a colour channel that is not zero (a black vertex
// casts its rays once more). A new vertex casts its rays once for its white vectors and for the
// colour of every face that uses it.
#include "driver/adaptive.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/thread_count.h"
#include "driver/cache.h"
#include "raytrace/raytrace.h"
#include "scene/refine.h"
#include "sh/projection.h"
#include "sh/vertex_rays.h"

namespace {

const double WHITE[3] = {1.0, 1.0, 1.0};

// One vertex whose vectors a round computes: its white vectors (when white) and those of each
// colour its corners use.
struct VertexJob {
    int mesh;
    int vertex;
    bool white;
    std::vector<const double*> colours;
    std::vector<size_t> pairs;  // the pair number of each colour
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct RoundState {
    const AdaptiveInput* in;
    double compute_seconds = 0.0;  // in ComputeJobs
    size_t n;  // coefficients
    // Per mesh, per vertex: the white unshadowed and shadowed vectors, one channel (the three
    // are equal for white).
    std::vector<std::vector<double>> white_u, white_s;
    // Every corner's vectors in record order.
    std::vector<ShRgb> corner_u, corner_s;
};

bool SameColour(const double* a, const double* b) { return memcmp(a, b, 3 * sizeof(double)) == 0; }

// Computes every job on the run's threads; pair vectors go to pair_u and pair_s.
void ComputeJobs(RoundState* st, const std::vector<VertexJob>& jobs, std::vector<ShRgb>* pair_u,
                 std::vector<ShRgb>* pair_s) {
    const AdaptiveInput& in = *st->in;
    const size_t n = st->n;
    const auto start = std::chrono::steady_clock::now();
    std::atomic<size_t> next{0};
    auto work = [&]() {
        VertexRays rays;
        std::vector<ShRgb> white(n);
        for (size_t j = next.fetch_add(1); j < jobs.size(); j = next.fetch_add(1)) {
            const VertexJob& job = jobs[j];
            const SceneMesh& mesh = in.pass.scene->meshes[job.mesh];
            const double* position = mesh.points[job.vertex];
            const double* normal = mesh.normals[job.vertex];
            rays.Cast(position, normal, in.pass.samples, in.pass.sample_count);
            if (job.white) {
                const size_t at = static_cast<size_t>(job.vertex) * n;
                std::fill(white.begin(), white.end(), ShRgb{0, 0, 0});
                ProjectUnshadowedTransfer(position, normal, WHITE, in.pass.samples, white.data(),
                                          in.pass.sample_count, in.pass.coeff_count);
                for (size_t i = 0; i < n; ++i) st->white_u[job.mesh][at + i] = white[i].r;
                std::fill(white.begin(), white.end(), ShRgb{0, 0, 0});
                SumShadowedTransfer(rays, WHITE, white.data(), in.pass.coeff_count);
                for (size_t i = 0; i < n; ++i) st->white_s[job.mesh][at + i] = white[i].r;
            }
            for (size_t k = 0; k < job.colours.size(); ++k) {
                ShRgb* u = &(*pair_u)[job.pairs[k] * n];
                ShRgb* s = &(*pair_s)[job.pairs[k] * n];
                ProjectUnshadowedTransfer(position, normal, job.colours[k], in.pass.samples, u,
                                          in.pass.sample_count, in.pass.coeff_count);
                SumShadowedTransfer(rays, job.colours[k], s, in.pass.coeff_count);
            }
        }
    };
    std::vector<std::thread> workers;
    const int count = ThreadCount(in.pass.threads);
    try {
        for (int t = 1; t < count && static_cast<size_t>(t) < jobs.size(); ++t)
            workers.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads only take longer.
    }
    work();
    for (std::thread& worker : workers) worker.join();
    st->compute_seconds += SecondsSince(start);
}

// The white vectors of the vertices of the mesh the passes ran on, from their corners' vectors.
void DeriveWhiteVectors(RoundState* st) {
    const Scene& scene = *st->in->pass.scene;
    const size_t n = st->n;
    std::vector<VertexJob> black;
    size_t corner = 0;
    for (int m = 0; m < scene.mesh_count; ++m) {
        const SceneMesh& mesh = scene.meshes[m];
        const size_t vertices = static_cast<size_t>(mesh.vertex_count);
        st->white_u[m].assign(vertices * n, 0.0);
        st->white_s[m].assign(vertices * n, 0.0);
        // Each vertex's corner of the brightest channel, and that channel.
        std::vector<double> best(vertices, 0.0);
        std::vector<size_t> best_corner(vertices, 0);
        std::vector<int> best_channel(vertices, -1);
        std::vector<unsigned char> used(vertices, 0);
        for (int f = 0; f < mesh.face_count; ++f) {
            const double* colour = FaceMaterial(scene, mesh.faces[f]).diffuse;
            for (int c = 0; c < 3; ++c, ++corner) {
                const size_t v = static_cast<size_t>(mesh.faces[f].vertices[c]);
                used[v] = 1;
                for (int ch = 0; ch < 3; ++ch) {
                    if (colour[ch] > best[v]) {
                        best[v] = colour[ch];
                        best_corner[v] = corner;
                        best_channel[v] = ch;
                    }
                }
            }
        }
        for (size_t v = 0; v < vertices; ++v) {
            if (!used[v]) continue;
            if (best_channel[v] < 0) {
                black.push_back({m, static_cast<int>(v), true, {}, {}});
                continue;
            }
            const int ch = best_channel[v];
            const ShRgb* u = &st->corner_u[best_corner[v] * n];
            const ShRgb* s = &st->corner_s[best_corner[v] * n];
            for (size_t i = 0; i < n; ++i) {
                const double cu = ch == 0 ? u[i].r : (ch == 1 ? u[i].g : u[i].b);
                const double cs = ch == 0 ? s[i].r : (ch == 1 ? s[i].g : s[i].b);
                st->white_u[m][v * n + i] = cu / best[v];
                st->white_s[m][v * n + i] = cs / best[v];
            }
        }
    }
    std::vector<ShRgb> none_u, none_s;
    ComputeJobs(st, black, &none_u, &none_s);
}

double SquaredNorm(const double* v, size_t n) {
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) sum += v[i] * v[i];
    return sum;
}

// How much the occlusion changes along a mesh's edge, relative to the light the ends receive.
// The white vectors have three equal channels; the norm runs over all of them.
double OcclusionChange(const RoundState& st, const EdgeUse& use) {
    const size_t n = st.n;
    const double* ua = &st.white_u[use.mesh][static_cast<size_t>(use.vertex_a) * n];
    const double* ub = &st.white_u[use.mesh][static_cast<size_t>(use.vertex_b) * n];
    const double* sa = &st.white_s[use.mesh][static_cast<size_t>(use.vertex_a) * n];
    const double* sb = &st.white_s[use.mesh][static_cast<size_t>(use.vertex_b) * n];
    double change = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double d = (sa[i] - ua[i]) - (sb[i] - ub[i]);
        change += d * d;
    }
    const double scale =
        std::max(std::max(sqrt(3 * SquaredNorm(ua, n)), sqrt(3 * SquaredNorm(ub, n))), 1e-12);
    return sqrt(3 * change) / scale;
}

// One round after the refinement of the scene: carries the old corners' vectors over and
// computes the new vertices'. False when the memory cannot be had.
bool CarryOver(RoundState* st, const RefineRound& round,
               const std::vector<std::vector<int>>& old_faces) {
    const Scene& scene = *st->in->pass.scene;
    const size_t n = st->n;
    try {
        std::vector<VertexJob> jobs;
        std::vector<std::vector<int>> job_of(static_cast<size_t>(scene.mesh_count));
        // Per new corner: the old corner it copies (>= 0), or -1 - its pair.
        std::vector<int64_t> source;
        source.reserve(3 * static_cast<size_t>(scene.triangle_count));
        size_t pair_count = 0;
        int64_t old_base = 0;
        for (int m = 0; m < scene.mesh_count; ++m) {
            const SceneMesh& mesh = scene.meshes[m];
            const int old_vertices = round.old_vertex_count[m];
            st->white_u[m].resize(static_cast<size_t>(mesh.vertex_count) * n, 0.0);
            st->white_s[m].resize(static_cast<size_t>(mesh.vertex_count) * n, 0.0);
            job_of[m].assign(static_cast<size_t>(mesh.vertex_count - old_vertices), -1);
            for (int f = 0; f < mesh.face_count; ++f) {
                const SceneFace& face = mesh.faces[f];
                const int parent = round.parent_face[m][static_cast<size_t>(f)];
                const double* colour = FaceMaterial(scene, face).diffuse;
                for (int c = 0; c < 3; ++c) {
                    const int v = face.vertices[c];
                    if (v < old_vertices) {
                        int k = 0;
                        while (k < 2 && old_faces[m][3 * static_cast<size_t>(parent) + k] != v) ++k;
                        source.push_back(old_base + 3 * static_cast<int64_t>(parent) + k);
                        continue;
                    }
                    int& j = job_of[m][static_cast<size_t>(v - old_vertices)];
                    if (j < 0) {
                        j = static_cast<int>(jobs.size());
                        jobs.push_back({m, v, true, {}, {}});
                    }
                    VertexJob& job = jobs[static_cast<size_t>(j)];
                    size_t k = 0;
                    while (k < job.colours.size() && !SameColour(job.colours[k], colour)) ++k;
                    if (k == job.colours.size()) {
                        job.colours.push_back(colour);
                        job.pairs.push_back(pair_count++);
                    }
                    source.push_back(-1 - static_cast<int64_t>(job.pairs[k]));
                }
            }
            old_base += 3 * static_cast<int64_t>(old_faces[m].size() / 3);
        }
        std::vector<ShRgb> pair_u(pair_count * n, ShRgb{0, 0, 0});
        std::vector<ShRgb> pair_s(pair_count * n, ShRgb{0, 0, 0});
        ComputeJobs(st, jobs, &pair_u, &pair_s);
        std::vector<ShRgb> corner_u(source.size() * n);
        std::vector<ShRgb> corner_s(source.size() * n);
        for (size_t k = 0; k < source.size(); ++k) {
            const bool old = source[k] >= 0;
            const size_t from = static_cast<size_t>(old ? source[k] : -1 - source[k]) * n;
            memcpy(&corner_u[k * n], old ? &st->corner_u[from] : &pair_u[from], n * sizeof(ShRgb));
            memcpy(&corner_s[k * n], old ? &st->corner_s[from] : &pair_s[from], n * sizeof(ShRgb));
        }
        st->corner_u.swap(corner_u);
        st->corner_s.swap(corner_s);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    return true;
}

// Every vertex keeps its last corner's vectors, as after a pass.
void SetVertexVectors(const RoundState& st, Scene* scene) {
    const size_t n = st.n;
    size_t corner = 0;
    for (int m = 0; m < scene->mesh_count; ++m) {
        SceneMesh& mesh = scene->meshes[m];
        for (int f = 0; f < mesh.face_count; ++f) {
            for (int c = 0; c < 3; ++c, ++corner) {
                const int v = mesh.faces[f].vertices[c];
                memcpy(mesh.unshadowed[v], &st.corner_u[corner * n], n * sizeof(ShRgb));
                memcpy(mesh.shadowed[v], &st.corner_s[corner * n], n * sizeof(ShRgb));
            }
        }
    }
}

void WriteCache(const TransferPassInput& pass, const char* extension,
                const std::vector<ShRgb>& corners) {
    TransferCache cache;
    OpenTransferCache(&cache,
                      CacheFileName(pass.scene_file, pass.cache_variant, pass.bands, extension),
                      CacheFileSize(*pass.scene, pass.coeff_count), pass.coeff_count, true);
    const size_t n = static_cast<size_t>(pass.coeff_count);
    for (size_t k = 0; k * n < corners.size(); ++k) WriteCacheRecord(&cache, &corners[k * n]);
    CloseTransferCache(&cache, false);
}

// Removes the caches of every pass of this variant, which an earlier refinement left: none of
// them fits the new one, however well its size does.
void RemoveVariantCaches(const TransferPassInput& pass) {
    const std::string prefix = CacheFileName(pass.scene_file, pass.cache_variant, pass.bands, "");
    const size_t slash = prefix.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : prefix.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
    DIR* dir = opendir(directory.c_str());
    if (!dir) return;
    std::vector<std::string> doomed;
    auto ends_with = [](const std::string& text, const char* suffix) {
        const size_t k = strlen(suffix);
        return text.size() >= k && text.compare(text.size() - k, k, suffix) == 0;
    };
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, base.size(), base) != 0) continue;
        const std::string rest = name.substr(base.size());
        if (rest == ".dushc" || rest == ".dsshc" ||
            (rest[0] == '_' && (ends_with(rest, ".dishc") || ends_with(rest, ".dgshc"))) ||
            rest == ".dgshc") {
            doomed.push_back(name);
        }
    }
    closedir(dir);
    for (const std::string& name : doomed) {
        unlink((slash == std::string::npos ? name : directory + name).c_str());
    }
}

int OutOfMemory() {
    printf(" Subdivision does not fit in memory.\n");
    fflush(stdout);
    return 1;
}

void PrintSummary(const Scene& scene) {
    printf(" Adaptively subdivided to %d triangles and %lld vertices.\n", scene.triangle_count,
           static_cast<long long>(CountUsedVertices(scene)));
}

}  // namespace

std::string RefinementFileName(const TransferPassInput& pass) {
    return CacheFileName(pass.scene_file, pass.cache_variant, pass.bands, ".dref");
}

int RunAdaptiveRefinement(const AdaptiveInput& input, AdaptiveResult* result) {
    Scene* scene = input.pass.scene;
    const std::string path = RefinementFileName(input.pass);
    if (input.stamped && !input.pass.no_cache) {
        std::vector<RefinedMesh> meshes;
        if (ReadRefinementFile(path, input.stamp, input.options, scene->mesh_count,
                               scene->material_count, &meshes)) {
            printf("\n Reading adaptive refinement from %s\n", path.c_str());
            if (ReplaceMeshes(scene, meshes, input.pass.coeff_count) != REFINE_DONE)
                return OutOfMemory();
            ReplaceRayTriangles(*scene);
            BuildBsp(input.pass.threads);
            PrintSummary(*scene);
            return 0;
        }
    }

    RoundState st;
    st.in = &input;
    st.n = static_cast<size_t>(input.pass.coeff_count);
    try {
        const size_t corners =
            static_cast<size_t>(CacheFileSize(*scene, input.pass.coeff_count)) / sizeof(ShRgb);
        st.corner_u.assign(corners, ShRgb{0, 0, 0});
        st.corner_s.assign(corners, ShRgb{0, 0, 0});
        st.white_u.resize(static_cast<size_t>(scene->mesh_count));
        st.white_s.resize(static_cast<size_t>(scene->mesh_count));
    } catch (const std::bad_alloc&) {
        return OutOfMemory();
    }
    TransferPassInput pass = input.pass;
    pass.use_cache_file = false;
    pass.no_cache = true;
    pass.corner_vectors = st.corner_u.data();
    ProcessTransferPass(PASS_UNSHADOWED, pass);
    pass.corner_vectors = st.corner_s.data();
    ProcessTransferPass(PASS_SHADOWED, pass);
    const auto refine_start = std::chrono::steady_clock::now();
    try {
        DeriveWhiteVectors(&st);
    } catch (const std::bad_alloc&) {
        return OutOfMemory();
    }

    const double threshold = input.options.threshold;
    const double shortest = 2 * input.options.min_edge;
    const int levels = static_cast<int>(input.options.levels);
    for (int r = 1; r <= levels; ++r) {
        std::vector<std::vector<int>> old_faces;
        try {
            old_faces.resize(static_cast<size_t>(scene->mesh_count));
            for (int m = 0; m < scene->mesh_count; ++m) {
                const SceneMesh& mesh = scene->meshes[m];
                for (int f = 0; f < mesh.face_count; ++f)
                    old_faces[m].insert(old_faces[m].end(), mesh.faces[f].vertices,
                                        mesh.faces[f].vertices + 3);
            }
        } catch (const std::bad_alloc&) {
            return OutOfMemory();
        }
        RefineRound round;
        const SplitTest test = [&st, threshold, shortest](const GeometricEdge& edge) {
            if (!(edge.length >= shortest)) return false;
            for (int k = 0; k < edge.use_count; ++k) {
                if (OcclusionChange(st, edge.uses[k]) > threshold) return true;
            }
            return false;
        };
        if (RefineScene(scene, input.pass.coeff_count, test, &round) != REFINE_DONE)
            return OutOfMemory();
        if (round.split_edges > 0) {
            ReplaceRayTriangles(*scene);
            BuildBsp(input.pass.threads);
            if (!CarryOver(&st, round, old_faces)) return OutOfMemory();
        }
        printf(" Adaptive subdivision round %d of %d: %d edges split.\n", r, levels,
               round.split_edges);
        if (round.split_edges == 0) break;
    }
    PrintSummary(*scene);
    SetVertexVectors(st, scene);
    result->refine_seconds = SecondsSince(refine_start) - st.compute_seconds;

    // The old files go before the new refinement is named, so that no run pairs them with it.
    RemoveVariantCaches(input.pass);
    if (input.stamped) {
        std::vector<unsigned char> bytes;
        if (EncodeRefinement(input.stamp, input.options, *scene, &bytes)) {
            const int error = SaveRefinementFile(path, bytes);
            if (error != 0) {
                printf(" Warning: refinement file %s was not saved (%s).\n", path.c_str(),
                       strerror(error));
            }
        }
    }
    WriteCache(input.pass, ".dushc", st.corner_u);
    WriteCache(input.pass, ".dsshc", st.corner_s);
    result->computed = true;
    result->corners[0].swap(st.corner_u);
    result->corners[1].swap(st.corner_s);
    return 0;
}
