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
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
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

// One vertex whose vectors a round computes: its white vectors (when white) and those of the
// pairs of the colours its corners use.
struct VertexJob {
    int mesh;
    int vertex;
    bool white;
    std::vector<int> pairs;
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool SameColour(const double* a, const double* b) { return memcmp(a, b, 3 * sizeof(double)) == 0; }

// Every (vertex, colour) pair's unshadowed and shadowed vectors. A refined face keeps its
// material, so an old vertex never gains a colour and its pairs stay where they are: a round
// only appends the new vertices' pairs (and those of an old vertex whose textured corner took
// another mean on its refined face).
// Vectors of n coefficients, one after another in blocks that never move: adding one copies
// none of those before it, however many there are.
class VectorStore {
  public:
    explicit VectorStore(size_t n = 0) : n_(n) {}
    void Add() {
        if (count_ % BLOCK == 0) blocks_.emplace_back(new ShRgb[BLOCK * n_]());
        ++count_;
    }
    ShRgb* operator[](size_t k) { return &blocks_[k / BLOCK][(k % BLOCK) * n_]; }
    const ShRgb* operator[](size_t k) const { return &blocks_[k / BLOCK][(k % BLOCK) * n_]; }

  private:
    static const size_t BLOCK = 4096;
    size_t n_;
    size_t count_ = 0;
    std::vector<std::unique_ptr<ShRgb[]>> blocks_;
};

// Every (vertex, colour) pair's unshadowed and shadowed vectors. A refined face keeps its
// material, so an old vertex never gains a colour and its pairs stay where they are: a round
// only appends the new vertices' pairs (and those of an old vertex whose textured corner took
// another mean on its refined face).
struct PairTable {
    size_t n = 0;
    VectorStore u, s;  // n per pair
    // Per pair, by value: a textured corner's colour lives in its mesh's corner records, which
    // a round makes anew.
    std::vector<std::array<double, 3>> colour;
    std::vector<int> next;                // the vertex's next pair, or -1
    std::vector<std::vector<int>> first;  // per mesh, per vertex: its first pair, or -1

    void SetCoefficients(size_t count) {
        n = count;
        u = VectorStore(n);
        s = VectorStore(n);
    }
    int Find(int m, int v, const double* c) const {
        int p = first[m][static_cast<size_t>(v)];
        while (p >= 0 && !SameColour(colour[static_cast<size_t>(p)].data(), c))
            p = next[static_cast<size_t>(p)];
        return p;
    }
    int Add(int m, int v, const double* c) {
        const int p = static_cast<int>(colour.size());
        colour.push_back({{c[0], c[1], c[2]}});
        next.push_back(first[m][static_cast<size_t>(v)]);
        first[m][static_cast<size_t>(v)] = p;
        u.Add();
        s.Add();
        return p;
    }
    ShRgb* U(int p) { return u[static_cast<size_t>(p)]; }
    ShRgb* S(int p) { return s[static_cast<size_t>(p)]; }
    const ShRgb* U(int p) const { return u[static_cast<size_t>(p)]; }
    const ShRgb* S(int p) const { return s[static_cast<size_t>(p)]; }
};

struct RoundState {
    const AdaptiveInput* in;
    size_t n;                      // coefficients
    double compute_seconds = 0.0;  // in ComputeJobs
    // Per mesh, per vertex: the white unshadowed and shadowed vectors, one channel (the three
    // are equal for white).
    std::vector<std::vector<double>> white_u, white_s;
    PairTable pairs;
};

// Computes every job on the run's threads, into the pair table, whose size stays as it is.
void ComputeJobs(RoundState* st, const std::vector<VertexJob>& jobs) {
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
            for (int p : job.pairs) {
                const double* colour = st->pairs.colour[static_cast<size_t>(p)].data();
                ProjectUnshadowedTransfer(position, normal, colour, in.pass.samples, st->pairs.U(p),
                                          in.pass.sample_count, in.pass.coeff_count);
                SumShadowedTransfer(rays, colour, st->pairs.S(p), in.pass.coeff_count);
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

// The pairs of the mesh the passes ran on, from its corners' vectors, and every vertex's white
// vectors from its pairs.
void TakePassVectors(RoundState* st, const std::vector<ShRgb>& corner_u,
                     const std::vector<ShRgb>& corner_s) {
    const Scene& scene = *st->in->pass.scene;
    const size_t n = st->n;
    PairTable& pairs = st->pairs;
    pairs.SetCoefficients(n);
    pairs.first.resize(static_cast<size_t>(scene.mesh_count));
    size_t corner = 0;
    for (int m = 0; m < scene.mesh_count; ++m) {
        const SceneMesh& mesh = scene.meshes[m];
        pairs.first[m].assign(static_cast<size_t>(mesh.vertex_count), -1);
        for (int f = 0; f < mesh.face_count; ++f) {
            for (int c = 0; c < 3; ++c, ++corner) {
                const double* colour = CornerColour(scene, mesh, f, c);
                const int v = mesh.faces[f].vertices[c];
                if (pairs.Find(m, v, colour) >= 0) continue;
                const int p = pairs.Add(m, v, colour);
                memcpy(pairs.U(p), &corner_u[corner * n], n * sizeof(ShRgb));
                memcpy(pairs.S(p), &corner_s[corner * n], n * sizeof(ShRgb));
            }
        }
    }
    // A vertex's white vectors are those of its brightest colour channel divided by it.
    std::vector<VertexJob> black;
    for (int m = 0; m < scene.mesh_count; ++m) {
        const SceneMesh& mesh = scene.meshes[m];
        const size_t vertices = static_cast<size_t>(mesh.vertex_count);
        st->white_u[m].assign(vertices * n, 0.0);
        st->white_s[m].assign(vertices * n, 0.0);
        for (size_t v = 0; v < vertices; ++v) {
            int best_pair = -1;
            int ch = 0;
            double best = 0.0;
            for (int p = pairs.first[m][v]; p >= 0; p = pairs.next[static_cast<size_t>(p)]) {
                for (int k = 0; k < 3; ++k) {
                    if (pairs.colour[static_cast<size_t>(p)][k] > best) {
                        best = pairs.colour[static_cast<size_t>(p)][k];
                        best_pair = p;
                        ch = k;
                    }
                }
            }
            if (best_pair < 0) {
                if (pairs.first[m][v] >= 0) black.push_back({m, static_cast<int>(v), true, {}});
                continue;
            }
            const ShRgb* u = pairs.U(best_pair);
            const ShRgb* s = pairs.S(best_pair);
            for (size_t i = 0; i < n; ++i) {
                const double cu = ch == 0 ? u[i].r : (ch == 1 ? u[i].g : u[i].b);
                const double cs = ch == 0 ? s[i].r : (ch == 1 ? s[i].g : s[i].b);
                st->white_u[m][v * n + i] = cu / best;
                st->white_s[m][v * n + i] = cs / best;
            }
        }
    }
    ComputeJobs(st, black);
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

// After a round's refinement of the scene: pairs for the new vertices' colours, and the jobs
// that compute them. Reads the scene's meshes, not the ray tracer. False when the memory cannot
// be had.
bool PlanNewVertices(RoundState* st, std::vector<VertexJob>* jobs_out) {
    const Scene& scene = *st->in->pass.scene;
    const size_t n = st->n;
    PairTable& pairs = st->pairs;
    try {
        std::vector<VertexJob>& jobs = *jobs_out;
        for (int m = 0; m < scene.mesh_count; ++m) {
            const SceneMesh& mesh = scene.meshes[m];
            const size_t old_vertices = pairs.first[m].size();
            pairs.first[m].resize(static_cast<size_t>(mesh.vertex_count), -1);
            st->white_u[m].resize(static_cast<size_t>(mesh.vertex_count) * n, 0.0);
            st->white_s[m].resize(static_cast<size_t>(mesh.vertex_count) * n, 0.0);
            std::vector<int> job_of(static_cast<size_t>(mesh.vertex_count) - old_vertices, -1);
            for (int f = 0; f < mesh.face_count; ++f) {
                for (int c = 0; c < 3; ++c) {
                    const int v = mesh.faces[f].vertices[c];
                    const double* colour = CornerColour(scene, mesh, f, c);
                    if (pairs.Find(m, v, colour) >= 0) continue;
                    const bool fresh = static_cast<size_t>(v) >= old_vertices;
                    // An old vertex has every colour of its faces already; one without would
                    // get its own job, without the white vectors it has.
                    int j = fresh ? job_of[static_cast<size_t>(v) - old_vertices] : -1;
                    if (j < 0) {
                        j = static_cast<int>(jobs.size());
                        jobs.push_back({m, v, fresh, {}});
                        if (fresh) job_of[static_cast<size_t>(v) - old_vertices] = j;
                    }
                    jobs[static_cast<size_t>(j)].pairs.push_back(pairs.Add(m, v, colour));
                }
            }
        }
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    return true;
}

// After a round: the trees rebuilt from the refined triangles and the new vertices' vectors
// computed on them. The jobs need the refined meshes only, so with threads to spare they are
// listed while the trees are built. False when the memory cannot be had.
bool ComputeNewVertices(RoundState* st, const Scene& scene) {
    std::vector<VertexJob> jobs;
    bool planned = false;
    std::thread planning;
    if (ThreadCount(st->in->pass.threads) > 1) {
        try {
            planning = std::thread([&] { planned = PlanNewVertices(st, &jobs); });
        } catch (const std::system_error&) {
            // Listed after the trees, then.
        } catch (const std::bad_alloc&) {
        }
    }
    ReplaceRayTriangles(scene);
    BuildBsp(st->in->pass.threads);
    if (planning.joinable()) {
        planning.join();
    } else {
        planned = PlanNewVertices(st, &jobs);
    }
    if (!planned) return false;
    try {
        ComputeJobs(st, jobs);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    return true;
}

// Calls visit(corner pair) for every face corner in record order.
template <typename Visit>
void ForEachCornerPair(const RoundState& st, Visit visit) {
    const Scene& scene = *st.in->pass.scene;
    for (int m = 0; m < scene.mesh_count; ++m) {
        const SceneMesh& mesh = scene.meshes[m];
        for (int f = 0; f < mesh.face_count; ++f) {
            for (int c = 0; c < 3; ++c) {
                const int v = mesh.faces[f].vertices[c];
                visit(m, v, st.pairs.Find(m, v, CornerColour(scene, mesh, f, c)));
            }
        }
    }
}

// Every vertex keeps its last corner's vectors, as after a pass; the copies go on the run's
// threads.
void SetVertexVectors(const RoundState& st, Scene* scene) {
    std::vector<std::vector<int>> last(static_cast<size_t>(scene->mesh_count));
    for (int m = 0; m < scene->mesh_count; ++m)
        last[m].assign(static_cast<size_t>(scene->meshes[m].vertex_count), -1);
    ForEachCornerPair(st, [&](int m, int v, int p) { last[m][static_cast<size_t>(v)] = p; });
    const size_t bytes = st.n * sizeof(ShRgb);
    // Runs of a mesh's vertices, a task each.
    const size_t RUN = 4096;
    std::vector<std::pair<int, size_t>> runs;
    for (int m = 0; m < scene->mesh_count; ++m) {
        for (size_t v = 0; v < last[m].size(); v += RUN) runs.push_back({m, v});
    }
    std::atomic<size_t> next_run{0};
    auto work = [&] {
        for (size_t r = next_run.fetch_add(1); r < runs.size(); r = next_run.fetch_add(1)) {
            const int m = runs[r].first;
            SceneMesh& mesh = scene->meshes[m];
            const size_t end = std::min(last[m].size(), runs[r].second + RUN);
            for (size_t v = runs[r].second; v < end; ++v) {
                const int p = last[m][v];
                if (p < 0) continue;
                memcpy(mesh.unshadowed[v], st.pairs.U(p), bytes);
                memcpy(mesh.shadowed[v], st.pairs.S(p), bytes);
            }
        }
    };
    std::vector<std::thread> workers;
    const int count = static_cast<int>(
        std::min(static_cast<size_t>(ThreadCount(st.in->pass.threads)), runs.size()));
    try {
        for (int t = 1; t < count; ++t) workers.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads only take longer.
    }
    work();
    for (std::thread& worker : workers) worker.join();
}

void WriteCache(const RoundState& st, bool shadowed) {
    const TransferPassInput& pass = st.in->pass;
    TransferCache cache;
    OpenTransferCache(&cache,
                      CacheFileName(pass.scene_file, pass.cache_variant, pass.bands,
                                    shadowed ? ".dsshc" : ".dushc"),
                      CacheFileSize(*pass.scene, pass.coeff_count), pass.coeff_count, true);
    ForEachCornerPair(st, [&](int, int, int p) {
        WriteCacheRecord(&cache, shadowed ? st.pairs.S(p) : st.pairs.U(p));
    });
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
    // The rounds light every corner with its face's colour, and the textured corners' own vectors
    // are the passes' to fill: the passes of a textured scene run on the refined faces as usual
    // (reading their caches when the refinement was read).
    const bool textured = SceneTextured(*scene);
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
    {
        std::vector<ShRgb> corner_u, corner_s;
        try {
            const size_t corners =
                static_cast<size_t>(CacheFileSize(*scene, input.pass.coeff_count)) / sizeof(ShRgb);
            corner_u.assign(corners, ShRgb{0, 0, 0});
            corner_s.assign(corners, ShRgb{0, 0, 0});
            st.white_u.resize(static_cast<size_t>(scene->mesh_count));
            st.white_s.resize(static_cast<size_t>(scene->mesh_count));
        } catch (const std::bad_alloc&) {
            return OutOfMemory();
        }
        TransferPassInput pass = input.pass;
        pass.use_cache_file = false;
        pass.no_cache = true;
        pass.corner_vectors = corner_u.data();
        ProcessTransferPass(PASS_UNSHADOWED, pass);
        pass.corner_vectors = corner_s.data();
        ProcessTransferPass(PASS_SHADOWED, pass);
        try {
            TakePassVectors(&st, corner_u, corner_s);
        } catch (const std::bad_alloc&) {
            return OutOfMemory();
        }
    }
    const auto refine_start = std::chrono::steady_clock::now();

    const double threshold = input.options.threshold;
    const double shortest = 2 * input.options.min_edge;
    const int levels = static_cast<int>(input.options.levels);
    for (int r = 1; r <= levels; ++r) {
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
        if (round.split_edges > 0 && !ComputeNewVertices(&st, *scene)) return OutOfMemory();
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
    if (textured) return 0;
    WriteCache(st, false);
    WriteCache(st, true);
    result->computed = true;
    if (input.keep_corners) {
        try {
            for (int k = 0; k < 2; ++k)
                result->corners[k].reserve(
                    static_cast<size_t>(CacheFileSize(*scene, input.pass.coeff_count)) /
                    sizeof(ShRgb));
            ForEachCornerPair(st, [&](int, int, int p) {
                result->corners[0].insert(result->corners[0].end(), st.pairs.U(p),
                                          st.pairs.U(p) + st.n);
                result->corners[1].insert(result->corners[1].end(), st.pairs.S(p),
                                          st.pairs.S(p) + st.n);
            });
        } catch (const std::bad_alloc&) {
            // The export reports what it lacks.
            result->corners[0].clear();
            result->corners[1].clear();
        }
    }
    return 0;
}
