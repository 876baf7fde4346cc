// driver/transfer_pass.cpp: the unshadowed and shadowed transfer passes over every face corner.
//
// A pass writes one record per face corner and leaves in each vertex the vector of its last
// corner. A corner's vector depends only on its vertex (position and normal) and its face's
// diffuse colour, and each computation starts from zero, so corners that share a vertex and a
// colour get the same vector bit for bit: a computing pass works out each distinct
// (vertex, colour) pair once, on as many threads as the caller asks for, and the main thread
// writes the records and the progress lines in corner order, exactly as a pass that computes
// every corner in turn.
#include "driver/transfer_pass.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "driver/cache.h"
#include "sh/projection.h"

namespace {

typedef void (*TransferProjection)(const double position[3], const double normal[3],
                                   const double colour[3], const SphericalSample* samples,
                                   ShRgb* out, int sample_count, int coeff_count);

// The console is line-buffered, and the progress lines never end until the pass does, so
// they are flushed here: the first of a pass at once, the others when the console last saw one
// a while ago. Faster than the eye, and a pass over many small faces is not held up writing
// every one of them.
const auto PROGRESS_INTERVAL = std::chrono::milliseconds(40);

void PrintProgress(bool reading, int m, int f, int mesh_count, const SceneMesh& mesh,
                   bool* line_open) {
    static std::chrono::steady_clock::time_point last_flush;
    if (reading) {
        printf("\r Reading SH Coeffs for mesh #%d of %d\t\t", m + 1, mesh_count);
    } else {
        printf("\r Mesh #%d of %d - face #%d of %d\t\t", m + 1, mesh_count, f + 1, mesh.face_count);
    }
    const auto now = std::chrono::steady_clock::now();
    if (!*line_open || now - last_flush >= PROGRESS_INTERVAL) {
        fflush(stdout);
        last_flush = now;
    }
    *line_open = true;
}

// Every corner in turn: read from the cache file, or (once the file gives out, or when the
// pass computes from the start) computed into the vertex's vector and appended.
void ProcessEveryCorner(const TransferPassInput& in, TransferCache* cache, bool shadowed,
                        TransferProjection project, bool* line_open) {
    const Scene& scene = *in.scene;
    const int coeff_count = in.coeff_count;
    for (int m = 0; m < scene.mesh_count; ++m) {
        SceneMesh& mesh = scene.meshes[m];
        ShRgb** vectors = shadowed ? mesh.shadowed : mesh.unshadowed;
        for (int f = 0; f < mesh.face_count; ++f) {
            const SceneFace& face = mesh.faces[f];
            const SceneMaterial& material = FaceMaterial(scene, face);
            PrintProgress(cache->mode == CACHE_READ, m, f, scene.mesh_count, mesh, line_open);
            for (int c = 0; c < 3; ++c) {
                // The import has checked every corner's index against its mesh.
                const int v = face.vertices[c];
                ShRgb* transfer = vectors[v];
                if (cache->mode == CACHE_READ && ReadCacheRecord(cache, transfer)) continue;
                memset(transfer, 0, sizeof(ShRgb) * static_cast<size_t>(coeff_count));
                project(mesh.points[v], mesh.normals[v], material.diffuse, in.samples, transfer,
                        in.sample_count, coeff_count);
                WriteCacheRecord(cache, transfer);
            }
        }
    }
}

// One distinct (mesh, vertex, diffuse colour) pair of a pass.
struct Pair {
    int mesh;
    int vertex;
    const double* colour;
    int next_of_vertex;  // the vertex's next pair, or -1
    ShRgb* vector;       // where its result goes
};

struct PairPlan {
    std::vector<Pair> pairs;        // in the order in which the corners first use them
    std::vector<int> corner_pairs;  // each corner's pair, corners in pass order
    std::vector<ShRgb> spare;       // vectors of the pairs that are not their vertex's last
};

bool SameColour(const double* a, const double* b) { return memcmp(a, b, 3 * sizeof(double)) == 0; }

// Finds every pair. The pair of a vertex's last corner computes straight into the vertex's own
// vector, which is what the vertex must hold after the pass; its other pairs get spare vectors.
void PlanPairs(const Scene& scene, bool shadowed, int coeff_count, PairPlan* plan) {
    std::vector<int> first_of_vertex;
    std::vector<int> last_of_vertex;
    std::vector<int> spare_pairs;
    for (int m = 0; m < scene.mesh_count; ++m) {
        const SceneMesh& mesh = scene.meshes[m];
        first_of_vertex.assign(static_cast<size_t>(mesh.vertex_count), -1);
        last_of_vertex.assign(static_cast<size_t>(mesh.vertex_count), -1);
        const size_t mesh_first_pair = plan->pairs.size();
        for (int f = 0; f < mesh.face_count; ++f) {
            const SceneFace& face = mesh.faces[f];
            const double* colour = FaceMaterial(scene, face).diffuse;
            for (int c = 0; c < 3; ++c) {
                const int v = face.vertices[c];
                int p = first_of_vertex[static_cast<size_t>(v)];
                while (p >= 0 && !SameColour(plan->pairs[static_cast<size_t>(p)].colour, colour)) {
                    p = plan->pairs[static_cast<size_t>(p)].next_of_vertex;
                }
                if (p < 0) {
                    p = static_cast<int>(plan->pairs.size());
                    plan->pairs.push_back({m, v, colour, first_of_vertex[static_cast<size_t>(v)], nullptr});
                    first_of_vertex[static_cast<size_t>(v)] = p;
                }
                plan->corner_pairs.push_back(p);
                last_of_vertex[static_cast<size_t>(v)] = p;
            }
        }
        ShRgb** vectors = shadowed ? mesh.shadowed : mesh.unshadowed;
        for (size_t p = mesh_first_pair; p < plan->pairs.size(); ++p) {
            Pair& pair = plan->pairs[p];
            if (last_of_vertex[static_cast<size_t>(pair.vertex)] == static_cast<int>(p)) {
                pair.vector = vectors[pair.vertex];
            } else {
                spare_pairs.push_back(static_cast<int>(p));
            }
        }
    }
    plan->spare.resize(spare_pairs.size() * static_cast<size_t>(coeff_count));
    for (size_t k = 0; k < spare_pairs.size(); ++k) {
        plan->pairs[static_cast<size_t>(spare_pairs[k])].vector = &plan->spare[k * static_cast<size_t>(coeff_count)];
    }
}

// The pairs handed out to the threads in plan order, which is the order the records need them.
// An unshadowed projection costs little more than reading the samples, so those pairs go out
// in batches that read each sample once.
class PairScheduler {
  public:
    PairScheduler(const TransferPassInput& in, const PairPlan& plan, bool shadowed)
        : in_(in),
          plan_(plan),
          shadowed_(shadowed),
          batch_(shadowed ? 1 : static_cast<size_t>(UNSHADOWED_BATCH)),
          done_(new std::atomic<bool>[plan.pairs.size()]) {
        for (size_t p = 0; p < plan.pairs.size(); ++p) done_[p].store(false, std::memory_order_relaxed);
    }

    // Computes the next pairs that no thread has taken; false when none is left.
    bool ComputeNext() {
        const size_t first = next_.fetch_add(batch_, std::memory_order_relaxed);
        if (first >= plan_.pairs.size()) return false;
        const size_t end = std::min(first + batch_, plan_.pairs.size());
        const size_t vector_bytes = sizeof(ShRgb) * static_cast<size_t>(in_.coeff_count);
        if (shadowed_) {
            const Pair& pair = plan_.pairs[first];
            const SceneMesh& mesh = in_.scene->meshes[pair.mesh];
            memset(pair.vector, 0, vector_bytes);
            ProjectShadowedTransfer(mesh.points[pair.vertex], mesh.normals[pair.vertex],
                                    pair.colour, in_.samples, pair.vector, in_.sample_count,
                                    in_.coeff_count);
        } else {
            const double* normals[UNSHADOWED_BATCH];
            const double* colours[UNSHADOWED_BATCH];
            ShRgb* vectors[UNSHADOWED_BATCH];
            for (size_t p = first; p < end; ++p) {
                const Pair& pair = plan_.pairs[p];
                normals[p - first] = in_.scene->meshes[pair.mesh].normals[pair.vertex];
                colours[p - first] = pair.colour;
                vectors[p - first] = pair.vector;
                memset(pair.vector, 0, vector_bytes);
            }
            ProjectUnshadowedTransfers(static_cast<int>(end - first), normals, colours, in_.samples,
                                       vectors, in_.sample_count, in_.coeff_count);
        }
        for (size_t p = first; p < end; ++p) done_[p].store(true, std::memory_order_release);
        {
            // Taking the lock orders this against a waiter's test of its pair.
            std::lock_guard<std::mutex> lock(mutex_);
        }
        finished_.notify_all();
        return true;
    }

    void RunWorker() {
        while (ComputeNext()) {
        }
    }

    // Returns once pair p is computed; with compute, computing pairs itself while any are left
    // to take.
    void WaitFor(int p, bool compute) {
        while (!done_[p].load(std::memory_order_acquire)) {
            if (compute && ComputeNext()) continue;
            std::unique_lock<std::mutex> lock(mutex_);
            finished_.wait(lock, [&] { return done_[p].load(std::memory_order_acquire); });
        }
    }

  private:
    const TransferPassInput& in_;
    const PairPlan& plan_;
    const bool shadowed_;
    const size_t batch_;
    std::unique_ptr<std::atomic<bool>[]> done_;
    std::atomic<size_t> next_{0};
    std::mutex mutex_;
    std::condition_variable finished_;
};

int ThreadCount(int threads) {
    if (threads > 0) return threads;
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? static_cast<int>(cores) : 1;
}

// A pass that computes from the start. Returns false, having printed nothing, when its plan
// does not fit in memory; the caller then computes every corner in turn.
bool ComputeEveryPair(const TransferPassInput& in, TransferCache* cache, bool shadowed,
                      bool* line_open) {
    const Scene& scene = *in.scene;
    std::unique_ptr<PairPlan> plan;
    std::unique_ptr<PairScheduler> scheduler;
    try {
        plan.reset(new PairPlan);
        PlanPairs(scene, shadowed, in.coeff_count, plan.get());
        scheduler.reset(new PairScheduler(in, *plan, shadowed));
    } catch (const std::bad_alloc&) {
        return false;
    }

    // On one thread the main thread computes each pair when its first record is due. On more,
    // that many workers compute, and the main thread writes the records and the progress as the
    // pairs become ready, which keeps the writing out of the computing threads' way.
    std::vector<std::thread> workers;
    const int threads = ThreadCount(in.threads);
    const size_t wanted = threads > 1 ? static_cast<size_t>(threads) : 0;
    try {
        for (size_t t = 0; t < wanted && t < plan->pairs.size(); ++t) {
            workers.emplace_back(&PairScheduler::RunWorker, scheduler.get());
        }
    } catch (const std::system_error&) {
        // Fewer threads than asked for only take longer.
    } catch (const std::bad_alloc&) {
    }

    size_t corner = 0;
    for (int m = 0; m < scene.mesh_count; ++m) {
        const SceneMesh& mesh = scene.meshes[m];
        for (int f = 0; f < mesh.face_count; ++f) {
            PrintProgress(false, m, f, scene.mesh_count, mesh, line_open);
            for (int c = 0; c < 3; ++c) {
                const int p = plan->corner_pairs[corner++];
                scheduler->WaitFor(p, workers.empty());
                WriteCacheRecord(cache, plan->pairs[static_cast<size_t>(p)].vector);
            }
        }
    }
    for (std::thread& worker : workers) worker.join();
    return true;
}

}  // namespace

int ProcessTransferPass(TransferPassKind kind, const TransferPassInput& input) {
    const bool shadowed = kind == PASS_SHADOWED;
    const char* name = shadowed ? "shadowed" : "unshadowed";
    const TransferProjection project =
        shadowed ? ProjectShadowedTransfer : ProjectUnshadowedTransfer;
    const int coeff_count = input.coeff_count;

    printf("\n SH projecting diffuse %s transfer function...\n", name);
    printf(" Calculating %d bands (%d coefficients)...\n", input.bands, coeff_count);

    TransferCache cache;
    OpenTransferCache(&cache,
                      CacheFileName(input.scene_file, input.bands, shadowed ? ".dsshc" : ".dushc"),
                      CacheFileSize(*input.scene, coeff_count), coeff_count, input.no_cache);

    bool line_open = false;
    if (cache.mode == CACHE_READ || !ComputeEveryPair(input, &cache, shadowed, &line_open)) {
        ProcessEveryCorner(input, &cache, shadowed, project, &line_open);
    }
    CloseTransferCache(&cache, line_open);

    printf("\n SH projecting diffuse %s transfer function done.\n\n", name);
    return 0;
}
