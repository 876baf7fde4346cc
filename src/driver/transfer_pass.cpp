// driver/transfer_pass.cpp: the unshadowed, shadowed and interreflected transfer passes over
// every face corner.
//
// A pass writes one record per face corner and leaves in each vertex the vector of its last
// corner. A corner's vector depends only on its vertex (position and normal) and its face's
// diffuse colour, and each computation starts from zero, so corners that share a vertex and a
// colour get the same vector bit for bit: a computing pass works out each distinct
// (vertex, colour) pair once, on as many threads as the caller asks for, and the main thread
// writes the records and the progress lines in corner order, exactly as a pass that computes
// every corner in turn. The shadowed pass hands out distinct vertices rather than pairs: a
// vertex's rays are cast once (sh/vertex_rays.h) and each of its pairs summed from them. The
// interreflected pass works on the same pairs, bounce by bounce (see ComputeInterreflection).
//
// A textured corner has a colour of its own. Its pair is its vertex with a white colour, whose
// vector every textured corner of the vertex shares; the corner's vector is that vector times
// its colour, channel by channel (the transfer is linear in the receiving colour), and is kept
// in the corner's own vector as well as in its record.
#include "driver/transfer_pass.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/little_endian.h"
#include "common/thread_count.h"
#include "driver/cache.h"
#include "driver/glossy_cache.h"
#include "driver/shard_part.h"
#include "raytrace/raytrace.h"
#include "sh/glossy.h"
#include "sh/interreflection.h"
#include "sh/projection.h"
#include "sh/vertex_rays.h"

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

// The vertices' vectors that the pass fills.
ShRgb** PassVectors(const SceneMesh& mesh, TransferPassKind kind) {
    switch (kind) {
        case PASS_UNSHADOWED:
            return mesh.unshadowed;
        case PASS_SHADOWED:
            return mesh.shadowed;
        case PASS_INTERREFLECTED:
            return mesh.interreflected;
        case PASS_GLOSSY:
            break;
    }
    return nullptr;
}

// The pair colour of textured corners.
const double WHITE[3] = {1.0, 1.0, 1.0};

// The corners' own vectors of the pass, for a mesh with textured faces.
ShRgb** PassCornerVectors(const SceneMesh& mesh, TransferPassKind kind) {
    switch (kind) {
        case PASS_UNSHADOWED:
            return mesh.corner_unshadowed;
        case PASS_SHADOWED:
            return mesh.corner_shadowed;
        case PASS_INTERREFLECTED:
            return mesh.corner_interreflected;
        case PASS_GLOSSY:
            break;
    }
    return nullptr;
}

// out = colour x white, channel by channel.
void ScaleVector(const double colour[3], const ShRgb* white, ShRgb* out, int coeff_count) {
    for (int i = 0; i < coeff_count; ++i) {
        out[i] = ShRgb{colour[0] * white[i].r, colour[1] * white[i].g, colour[2] * white[i].b};
    }
}

// Copies the vector of corner number corner (in record order) to corner_vectors, where the
// caller keeps every corner's; nothing when it keeps none.
void KeepCorner(ShRgb* corner_vectors, int coeff_count, size_t corner, const ShRgb* vector) {
    if (!corner_vectors) return;
    const size_t n = static_cast<size_t>(coeff_count);
    memcpy(corner_vectors + corner * n, vector, sizeof(ShRgb) * n);
}

// Every corner in turn: read from the cache file, or (once the file gives out, or when the
// pass computes from the start) computed into the vertex's vector and appended. Without a
// projection (a pass that cannot compute one corner on its own) it returns false at the first
// record the file does not give, and true when every record came from the file.
bool ProcessEveryCorner(const TransferPassInput& in, TransferCache* cache, TransferPassKind kind,
                        TransferProjection project, bool* line_open) {
    const Scene& scene = *in.scene;
    const int coeff_count = in.coeff_count;
    size_t corner = 0;
    for (int m = 0; m < scene.mesh_count; ++m) {
        SceneMesh& mesh = scene.meshes[m];
        ShRgb** vectors = PassVectors(mesh, kind);
        ShRgb** corner_own = PassCornerVectors(mesh, kind);
        for (int f = 0; f < mesh.face_count; ++f) {
            const SceneFace& face = mesh.faces[f];
            const SceneMaterial& material = FaceMaterial(scene, face);
            const bool textured = FaceTextured(scene, mesh, f);
            PrintProgress(cache->mode == CACHE_READ, m, f, scene.mesh_count, mesh, line_open);
            for (int c = 0; c < 3; ++c) {
                // The import has checked every corner's index against its mesh.
                const int v = face.vertices[c];
                ShRgb* transfer =
                    textured ? corner_own[3 * static_cast<size_t>(f) + c] : vectors[v];
                if (cache->mode != CACHE_READ || !ReadCacheRecord(cache, transfer)) {
                    if (!project) return false;
                    memset(transfer, 0, sizeof(ShRgb) * static_cast<size_t>(coeff_count));
                    project(mesh.points[v], mesh.normals[v], textured ? WHITE : material.diffuse,
                            in.samples, transfer, in.sample_count, coeff_count);
                    if (textured) {
                        ScaleVector(mesh.corner_colours[3 * static_cast<size_t>(f) + c], transfer,
                                    transfer, coeff_count);
                    }
                    WriteCacheRecord(cache, transfer);
                }
                if (textured) {
                    memcpy(vectors[v], transfer, sizeof(ShRgb) * static_cast<size_t>(coeff_count));
                }
                KeepCorner(in.corner_vectors, coeff_count, corner++, transfer);
            }
        }
    }
    return true;
}

// One distinct (mesh, vertex, diffuse colour) pair of a pass.
struct Pair {
    int mesh;
    int vertex;
    const double* colour;  // WHITE for the pair of the vertex's textured corners
    int next_of_vertex;    // the vertex's next pair, or -1
    ShRgb* vector;         // where its result goes
    bool last;             // the pair of its vertex's last corner
    // For the last pair of a vertex whose last corner is textured: that corner's colour, which
    // turns the pair's vector into the vertex's. Null otherwise.
    const double* last_colour;
};

// A textured corner, which takes its pair's vector times its colour.
struct TexturedCorner {
    const double* colour;  // null for an untextured corner
    ShRgb* own;            // the corner's own vector
    ShRgb* vertex;         // its vertex's vector when it is the vertex's last corner, or null
};

struct PairPlan {
    std::vector<Pair> pairs;        // in the order in which the corners first use them
    std::vector<int> corner_pairs;  // each corner's pair, corners in pass order
    std::vector<ShRgb> spare;       // vectors of the pairs that are not their vertex's last
    std::vector<TexturedCorner> textured;  // by corner; empty for a scene without textures

    // A pass that casts rays computes by distinct vertex (position and normal, whichever
    // records hold them): each vertex's rays are cast once for all its pairs. Units are the
    // distinct vertices of the pairs units_begin .. in the order those pairs first use them;
    // unit u's pairs, in pair order, are unit_pairs[unit_start[u] .. unit_start[u + 1]). Without
    // units, each pair is computed on its own.
    size_t units_begin = 0;
    std::vector<int> pair_unit;  // by pair p - units_begin
    std::vector<size_t> unit_start;
    std::vector<int> unit_pairs;

    // Vertex records are numbered across the meshes from mesh_base; record_unit[r] is record
    // r's unit (-1: no pair of the units uses it), unit_lead[u] the first record of unit u.
    std::vector<size_t> mesh_base;
    std::vector<int> record_unit;
    std::vector<size_t> unit_lead;
    // With the glossy transfer, where each unit's matrix goes; empty: no matrices.
    std::vector<double*> unit_matrix;

    size_t UnitCount() const { return unit_start.empty() ? 0 : unit_start.size() - 1; }
    // What the scheduler computes pair p in: its unit, or the pair itself.
    int Item(int p) const {
        return pair_unit.empty() ? p : pair_unit[static_cast<size_t>(p) - units_begin];
    }
};

bool SameColour(const double* a, const double* b) { return memcmp(a, b, 3 * sizeof(double)) == 0; }

// Finds every pair. The pair of a vertex's last corner computes straight into the vertex's own
// vector, which is what the vertex must hold after the pass; its other pairs get spare vectors.
void PlanPairs(const Scene& scene, TransferPassKind kind, int coeff_count, PairPlan* plan) {
    std::vector<int> first_of_vertex;
    std::vector<int> last_of_vertex;
    std::vector<size_t> last_corner_of_vertex;
    std::vector<int> spare_pairs;
    const bool textures = SceneTextured(scene);
    if (textures) plan->textured.assign(3 * static_cast<size_t>(scene.triangle_count), {});
    size_t corner = 0;
    for (int m = 0; m < scene.mesh_count; ++m) {
        const SceneMesh& mesh = scene.meshes[m];
        ShRgb** vectors = PassVectors(mesh, kind);
        ShRgb** corner_own = PassCornerVectors(mesh, kind);
        first_of_vertex.assign(static_cast<size_t>(mesh.vertex_count), -1);
        last_of_vertex.assign(static_cast<size_t>(mesh.vertex_count), -1);
        if (textures) last_corner_of_vertex.assign(static_cast<size_t>(mesh.vertex_count), 0);
        const size_t mesh_first_pair = plan->pairs.size();
        for (int f = 0; f < mesh.face_count; ++f) {
            const SceneFace& face = mesh.faces[f];
            const bool textured = FaceTextured(scene, mesh, f);
            const double* colour = textured ? WHITE : FaceMaterial(scene, face).diffuse;
            for (int c = 0; c < 3; ++c, ++corner) {
                const int v = face.vertices[c];
                int p = first_of_vertex[static_cast<size_t>(v)];
                while (p >= 0 && !SameColour(plan->pairs[static_cast<size_t>(p)].colour, colour)) {
                    p = plan->pairs[static_cast<size_t>(p)].next_of_vertex;
                }
                if (p < 0) {
                    p = static_cast<int>(plan->pairs.size());
                    plan->pairs.push_back({m, v, colour, first_of_vertex[static_cast<size_t>(v)],
                                           nullptr, false, nullptr});
                    first_of_vertex[static_cast<size_t>(v)] = p;
                }
                plan->corner_pairs.push_back(p);
                last_of_vertex[static_cast<size_t>(v)] = p;
                if (textures) last_corner_of_vertex[static_cast<size_t>(v)] = corner;
                if (textured) {
                    const size_t k = 3 * static_cast<size_t>(f) + c;
                    plan->textured[corner] = {mesh.corner_colours[k], corner_own[k], nullptr};
                }
            }
        }
        for (size_t p = mesh_first_pair; p < plan->pairs.size(); ++p) {
            Pair& pair = plan->pairs[p];
            if (last_of_vertex[static_cast<size_t>(pair.vertex)] == static_cast<int>(p)) {
                pair.last = true;
                if (pair.colour != WHITE) {
                    pair.vector = vectors[pair.vertex];
                    continue;
                }
                // The vertex takes its last corner's vector, its colour times the pair's.
                TexturedCorner& last =
                    plan->textured[last_corner_of_vertex[static_cast<size_t>(pair.vertex)]];
                last.vertex = vectors[pair.vertex];
                pair.last_colour = last.colour;
            }
            spare_pairs.push_back(static_cast<int>(p));
        }
    }
    plan->spare.resize(spare_pairs.size() * static_cast<size_t>(coeff_count));
    for (size_t k = 0; k < spare_pairs.size(); ++k) {
        plan->pairs[static_cast<size_t>(spare_pairs[k])].vector = &plan->spare[k * static_cast<size_t>(coeff_count)];
    }
}

// Groups the pairs begin .. end - 1 by distinct vertex, for a pass that casts rays. Records that
// hold the same position and normal, bit for bit, in one mesh or several, are one vertex: their
// rays would be the same.
void PlanUnits(const Scene& scene, size_t begin, size_t end, PairPlan* plan) {
    std::vector<size_t> mesh_base(static_cast<size_t>(scene.mesh_count) + 1, 0);
    for (int m = 0; m < scene.mesh_count; ++m)
        mesh_base[m + 1] = mesh_base[m] + static_cast<size_t>(scene.meshes[m].vertex_count);
    const size_t vertex_count = mesh_base[static_cast<size_t>(scene.mesh_count)];
    // Every used vertex record in the order of its first pair, then sorted by its bits to
    // find the records that repeat another's.
    std::vector<int> unit_of_record(vertex_count, -1);
    std::vector<size_t> records;
    for (size_t p = begin; p < end; ++p) {
        const Pair& pair = plan->pairs[p];
        const size_t record =
            mesh_base[static_cast<size_t>(pair.mesh)] + static_cast<size_t>(pair.vertex);
        if (unit_of_record[record] == -2) continue;
        if (unit_of_record[record] == -1) {
            unit_of_record[record] = -2;
            records.push_back(record);
        }
    }
    auto bits = [&scene, &mesh_base](size_t record, unsigned char out[6 * sizeof(double)]) {
        const size_t m = static_cast<size_t>(
            std::upper_bound(mesh_base.begin(), mesh_base.end(), record) - mesh_base.begin() - 1);
        const SceneMesh& mesh = scene.meshes[m];
        const size_t v = record - mesh_base[m];
        memcpy(out, mesh.points[v], 3 * sizeof(double));
        memcpy(out + 3 * sizeof(double), mesh.normals[v], 3 * sizeof(double));
    };
    std::vector<size_t> order(records.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::vector<unsigned char> keys(records.size() * 6 * sizeof(double));
    for (size_t k = 0; k < records.size(); ++k) bits(records[k], &keys[k * 6 * sizeof(double)]);
    std::stable_sort(order.begin(), order.end(), [&keys](size_t a, size_t b) {
        return memcmp(&keys[a * 6 * sizeof(double)], &keys[b * 6 * sizeof(double)],
                      6 * sizeof(double)) < 0;
    });
    // first_use[k]: the first record (in pair order) with the bits of record k.
    std::vector<size_t> first_use(records.size());
    for (size_t i = 0; i < order.size(); ++i) {
        const bool repeat =
            i > 0 && memcmp(&keys[order[i] * 6 * sizeof(double)],
                            &keys[order[i - 1] * 6 * sizeof(double)], 6 * sizeof(double)) == 0;
        first_use[order[i]] = repeat ? first_use[order[i - 1]] : order[i];
    }
    keys.clear();
    keys.shrink_to_fit();
    // Units numbered as the pairs first use them.
    std::vector<int> unit_of(records.size(), -1);
    int unit_count = 0;
    for (size_t k = 0; k < records.size(); ++k) {
        if (first_use[k] == k) unit_of[k] = unit_count++;
    }
    plan->unit_lead.resize(static_cast<size_t>(unit_count));
    for (size_t k = 0; k < records.size(); ++k) {
        unit_of_record[records[k]] = unit_of[first_use[k]];
        if (first_use[k] == k) plan->unit_lead[static_cast<size_t>(unit_of[k])] = records[k];
    }
    plan->units_begin = begin;
    plan->pair_unit.resize(end - begin);
    plan->unit_start.assign(static_cast<size_t>(unit_count) + 1, 0);
    for (size_t p = begin; p < end; ++p) {
        const Pair& pair = plan->pairs[p];
        const int u = unit_of_record[mesh_base[static_cast<size_t>(pair.mesh)] +
                                     static_cast<size_t>(pair.vertex)];
        plan->pair_unit[p - begin] = u;
        ++plan->unit_start[static_cast<size_t>(u) + 1];
    }
    for (size_t u = 0; u < static_cast<size_t>(unit_count); ++u)
        plan->unit_start[u + 1] += plan->unit_start[u];
    plan->unit_pairs.resize(end - begin);
    std::vector<size_t> filled(plan->unit_start.begin(), plan->unit_start.end() - 1);
    for (size_t p = begin; p < end; ++p) {
        plan->unit_pairs[filled[static_cast<size_t>(plan->pair_unit[p - begin])]++] =
            static_cast<int>(p);
    }
    plan->mesh_base.swap(mesh_base);
    plan->record_unit.swap(unit_of_record);
}

// Computes pairs first .. end - 1 of the plan.
typedef std::function<void(size_t first, size_t end)> PairWork;

// The pairs handed out to the threads in plan order, which is the order the records need them,
// batch pairs at a time: all pair_count of them, or (a shard's slice) pairs begin .. end - 1.
class PairScheduler {
  public:
    PairScheduler(size_t pair_count, size_t batch, PairWork work, size_t begin = 0,
                  size_t end = SIZE_MAX)
        : pair_count_(pair_count),
          end_(std::min(end, pair_count)),
          batch_(batch),
          work_(std::move(work)),
          done_(new std::atomic<bool>[pair_count]),
          next_(begin) {
        for (size_t p = 0; p < pair_count; ++p) done_[p].store(false, std::memory_order_relaxed);
    }

    // Marks every pair as computed, for a pass whose vectors came from elsewhere.
    void MarkAllDone() {
        for (size_t p = 0; p < pair_count_; ++p) done_[p].store(true, std::memory_order_relaxed);
        next_.store(end_, std::memory_order_relaxed);
    }

    // Computes the next pairs that no thread has taken; false when none is left.
    bool ComputeNext() {
        const size_t first = next_.fetch_add(batch_, std::memory_order_relaxed);
        if (first >= end_) return false;
        const size_t end = std::min(first + batch_, end_);
        work_(first, end);
        for (size_t p = first; p < end; ++p) done_[p].store(true, std::memory_order_seq_cst);
        // Waking the waiter for every pair costs a system call per pair on the computing
        // threads, and a context switch on the waiter's; only the pair it sleeps on wakes it.
        // The waiter names that pair before its last test of it, and this thread looks at the
        // name after marking its pairs, so one of the two sees the other.
        const size_t awaited = awaited_.load(std::memory_order_seq_cst);
        if (awaited >= first && awaited < end) {
            {
                // Taking the lock orders this against a waiter that is about to sleep.
                std::lock_guard<std::mutex> lock(mutex_);
            }
            finished_.notify_all();
        }
        return true;
    }

    void RunWorker() {
        while (ComputeNext()) {
        }
    }

    // Returns once pair p is computed, computing pairs itself while any are left to take. Only
    // one thread waits at a time.
    void WaitFor(int p) {
        const size_t pair = static_cast<size_t>(p);
        while (!done_[pair].load(std::memory_order_acquire)) {
            if (ComputeNext()) continue;
            std::unique_lock<std::mutex> lock(mutex_);
            awaited_.store(pair, std::memory_order_seq_cst);
            finished_.wait(lock, [&] { return done_[pair].load(std::memory_order_seq_cst); });
            awaited_.store(SIZE_MAX, std::memory_order_relaxed);
        }
    }

  private:
    const size_t pair_count_;
    const size_t end_;
    const size_t batch_;
    const PairWork work_;
    std::unique_ptr<std::atomic<bool>[]> done_;
    std::atomic<size_t> next_;
    std::atomic<size_t> awaited_{SIZE_MAX};  // the pair the waiter sleeps on, if any
    std::mutex mutex_;
    std::condition_variable finished_;
};

// Which rays of each vertex the shadowed pass found open, kept for the interreflected pass of
// the same run, which then casts only the others (a ray meets a triangle exactly when the shadow
// ray along it is blocked); at most KNOWN_OPEN_BYTES of them, else none. A vertex is one unit of
// the shadowed pass, so its bits are written by one thread, before the pass's threads are joined.
const size_t KNOWN_OPEN_BYTES = size_t(512) << 20;

struct KnownOpenRays {
    const Scene* scene = nullptr;
    int sample_count = 0;
    size_t words = 0;                  // per vertex
    std::vector<size_t> mesh_base;     // the number of each mesh's first vertex
    std::vector<uint64_t> bits;        // words per vertex, vertices numbered across the meshes
    std::vector<unsigned char> noted;  // per vertex: whether its bits were noted
    // Each mesh's points and vertex count when prepared: a scene refined since (the same
    // record with other meshes) has other vertices, whose notes these are not.
    std::vector<std::pair<const void*, int>> meshes;
    unsigned tree = 0;  // the ray tracer's generation of trees the rays were cast through

    // Makes room for every vertex of the scene; false, keeping nothing, when there is too
    // little.
    bool Prepare(const Scene& s, int samples) {
        Release();
        size_t vertices = 0;
        std::vector<size_t> base;
        try {
            for (int m = 0; m < s.mesh_count; ++m) {
                base.push_back(vertices);
                vertices += static_cast<size_t>(s.meshes[m].vertex_count);
            }
            const size_t per_vertex = OpenSampleWords(samples);
            if (per_vertex == 0 || vertices * per_vertex * sizeof(uint64_t) > KNOWN_OPEN_BYTES)
                return false;
            bits.resize(vertices * per_vertex);
            noted.assign(vertices, 0);
            words = per_vertex;
        } catch (const std::bad_alloc&) {
            Release();
            return false;
        }
        mesh_base.swap(base);
        try {
            for (int m = 0; m < s.mesh_count; ++m)
                meshes.emplace_back(s.meshes[m].points, s.meshes[m].vertex_count);
        } catch (const std::bad_alloc&) {
            Release();
            return false;
        }
        scene = &s;
        sample_count = samples;
        tree = flat_bsp.generation;
        return true;
    }

    // The scene is the one prepared for, the mesh has the same points, and the ray tracer's
    // trees are the ones the rays were cast through (a refined scene's are built again).
    bool Fits(const Scene& s, int mesh) const {
        if (scene != &s || meshes.size() != static_cast<size_t>(s.mesh_count)) return false;
        if (tree != flat_bsp.generation) return false;
        const std::pair<const void*, int> now(s.meshes[mesh].points, s.meshes[mesh].vertex_count);
        return meshes[static_cast<size_t>(mesh)] == now;
    }

    void Release() {
        std::vector<uint64_t>().swap(bits);
        std::vector<unsigned char>().swap(noted);
        mesh_base.clear();
        meshes.clear();
        scene = nullptr;
        words = 0;
    }

    size_t Vertex(int mesh, int vertex) const {
        return mesh_base[static_cast<size_t>(mesh)] + static_cast<size_t>(vertex);
    }

    // Where the vertex's bits go, when they are kept.
    uint64_t* ToNote(const Scene& s, int mesh, int vertex) {
        if (!Fits(s, mesh)) return nullptr;
        const size_t v = Vertex(mesh, vertex);
        noted[v] = 1;
        return &bits[v * words];
    }

    // The vertex's bits for a pass over the same samples, or null.
    const uint64_t* Noted(const Scene& s, int samples, int mesh, int vertex) const {
        if (sample_count != samples || !Fits(s, mesh)) return nullptr;
        const size_t v = Vertex(mesh, vertex);
        return noted[v] ? &bits[v * words] : nullptr;
    }
};

KnownOpenRays known_open;

// The shadowed vectors of units first .. end - 1 (unless with_vectors is false) and, when the
// plan has places for them, their glossy matrices: each vertex's rays cast once, every pair of
// it and its matrix summed from them.
void ProjectUnits(const TransferPassInput& in, const PairPlan& plan, size_t first, size_t end,
                  bool with_vectors = true) {
    static thread_local VertexRays rays;
    const size_t vector_bytes = sizeof(ShRgb) * static_cast<size_t>(in.coeff_count);
    const size_t matrix_bytes = sizeof(double) * GlossyMatrixSize(in.coeff_count);
    for (size_t u = first; u < end; ++u) {
        const size_t from = plan.unit_start[u];
        const size_t to = plan.unit_start[u + 1];
        const Pair& lead = plan.pairs[static_cast<size_t>(plan.unit_pairs[from])];
        const SceneMesh& mesh = in.scene->meshes[lead.mesh];
        rays.Cast(mesh.points[lead.vertex], mesh.normals[lead.vertex], in.samples, in.sample_count);
        if (with_vectors) {
            if (uint64_t* open = known_open.ToNote(*in.scene, lead.mesh, lead.vertex))
                rays.NoteOpen(open);
        }
        for (size_t k = from; with_vectors && k < to; ++k) {
            const Pair& pair = plan.pairs[static_cast<size_t>(plan.unit_pairs[k])];
            memset(pair.vector, 0, vector_bytes);
            SumShadowedTransfer(rays, pair.colour, pair.vector, in.coeff_count);
        }
        if (!plan.unit_matrix.empty()) {
            double* matrix = plan.unit_matrix[u];
            memset(matrix, 0, matrix_bytes);
            AddGlossyMatrix(rays, matrix, in.coeff_count);
        }
    }
}

// The unshadowed projection of pairs first .. end - 1. An unshadowed projection costs little
// more than reading the samples, so those pairs go out in batches that read each sample once.
void ProjectPairs(const TransferPassInput& in, const PairPlan& plan, size_t first, size_t end) {
    const size_t vector_bytes = sizeof(ShRgb) * static_cast<size_t>(in.coeff_count);
    const double* normals[UNSHADOWED_BATCH];
    const double* colours[UNSHADOWED_BATCH];
    ShRgb* vectors[UNSHADOWED_BATCH];
    for (size_t p = first; p < end; ++p) {
        const Pair& pair = plan.pairs[p];
        normals[p - first] = in.scene->meshes[pair.mesh].normals[pair.vertex];
        colours[p - first] = pair.colour;
        vectors[p - first] = pair.vector;
        memset(pair.vector, 0, vector_bytes);
    }
    ProjectUnshadowedTransfers(static_cast<int>(end - first), normals, colours, in.samples, vectors,
                               in.sample_count, in.coeff_count);
}

// Workers for the scheduler besides the main thread, which computes pairs too whenever the
// pair of its next record is not ready and writes the records and the progress in between:
// threads - 1 of them, none on one thread. A worker more than that would only take turns on a
// core with the main thread.
std::vector<std::thread> StartWorkers(int threads, size_t pair_count, PairScheduler* scheduler) {
    std::vector<std::thread> workers;
    const int count = ThreadCount(threads);
    const size_t wanted = static_cast<size_t>(count - 1);
    try {
        for (size_t t = 0; t < wanted && t < pair_count; ++t) {
            workers.emplace_back(&PairScheduler::RunWorker, scheduler);
        }
    } catch (const std::system_error&) {
        // Fewer threads than asked for only take longer.
    } catch (const std::bad_alloc&) {
    }
    return workers;
}

// Waits for each corner's pair in corner order, with a progress line per face (a reading one
// when the vectors were read from files); with cache, writes each corner's record, and with
// corner_vectors keeps each corner's vector there.
void FollowCorners(const Scene& scene, const PairPlan& plan, PairScheduler* scheduler,
                   TransferCache* cache, ShRgb* corner_vectors, int coeff_count, bool* line_open,
                   bool reading = false) {
    size_t corner = 0;
    for (int m = 0; m < scene.mesh_count; ++m) {
        const SceneMesh& mesh = scene.meshes[m];
        for (int f = 0; f < mesh.face_count; ++f) {
            PrintProgress(reading, m, f, scene.mesh_count, mesh, line_open);
            for (int c = 0; c < 3; ++c) {
                const int p = plan.corner_pairs[corner];
                scheduler->WaitFor(plan.Item(p));
                const ShRgb* vector = plan.pairs[static_cast<size_t>(p)].vector;
                if (!plan.textured.empty() && plan.textured[corner].colour) {
                    const TexturedCorner& t = plan.textured[corner];
                    ScaleVector(t.colour, vector, t.own, coeff_count);
                    if (t.vertex) {
                        memcpy(t.vertex, t.own, sizeof(ShRgb) * static_cast<size_t>(coeff_count));
                    }
                    vector = t.own;
                }
                if (cache) WriteCacheRecord(cache, vector);
                KeepCorner(corner_vectors, coeff_count, corner++, vector);
            }
        }
    }
}

// Plans the pass's pairs and a scheduler of their projections: all of them, or with
// shard_count the slice shard_index of shard_count, which is then begin .. end - 1. False when
// they do not fit in memory.
bool PlanProjections(const TransferPassInput& in, TransferPassKind kind, int shard_index,
                     int shard_count, std::unique_ptr<PairPlan>* plan,
                     std::unique_ptr<PairScheduler>* scheduler, uint64_t* begin, uint64_t* end) {
    const bool shadowed = kind == PASS_SHADOWED;
    try {
        plan->reset(new PairPlan);
        PlanPairs(*in.scene, kind, in.coeff_count, plan->get());
        const size_t pair_count = (*plan)->pairs.size();
        *begin = 0;
        *end = pair_count;
        if (shard_count > 0) ShardSlice(pair_count, shard_index, shard_count, begin, end);
        const PairPlan* planned = plan->get();
        if (shadowed) {
            PlanUnits(*in.scene, static_cast<size_t>(*begin), static_cast<size_t>(*end),
                      plan->get());
            scheduler->reset(new PairScheduler((*plan)->UnitCount(), 1,
                                               [&in, planned](size_t first, size_t last) {
                                                   ProjectUnits(in, *planned, first, last);
                                               }));
        } else {
            scheduler->reset(new PairScheduler(
                pair_count, static_cast<size_t>(UNSHADOWED_BATCH),
                [&in, planned](size_t first, size_t last) {
                    ProjectPairs(in, *planned, first, last);
                },
                static_cast<size_t>(*begin), static_cast<size_t>(*end)));
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// The scene's size and CRC-32, read once per run when the input carries a place for them.
bool StampScene(const TransferPassInput& in, SceneStamp** stamp, SceneStamp* local) {
    *stamp = in.scene_stamp ? in.scene_stamp : local;
    return StampSceneFile(in.scene_file, *stamp);
}

// The header every part of this pass must carry, but for its shard number and slice.
ShardPartHeader PartHeader(const TransferPassInput& in, TransferPassKind kind,
                           const SceneStamp& stamp, uint64_t total_pairs) {
    ShardPartHeader header;
    header.pass = kind == PASS_SHADOWED ? 1 : 0;
    header.scene_size = stamp.size;
    header.scene_crc = stamp.crc;
    header.bands = static_cast<uint32_t>(in.bands);
    header.samples = static_cast<uint32_t>(in.samples_per_axis);
    header.up_axis = static_cast<uint32_t>(static_cast<unsigned char>(in.up_axis));
    header.total_pairs = total_pairs;
    return header;
}

void SetSlice(ShardPartHeader* header, int index, int count) {
    uint64_t end = 0;
    header->index = static_cast<uint32_t>(index);
    header->count = static_cast<uint32_t>(count);
    ShardSlice(header->total_pairs, index, count, &header->first_pair, &end);
    header->pair_count = end - header->first_pair;
}

// Reads one part's records straight into the vectors of its slice's pairs.
bool ReadPart(const std::string& path, const ShardPartHeader& header, int coeff_count,
              PairPlan* plan) {
    std::vector<ShRgb*> vectors(static_cast<size_t>(header.pair_count));
    for (size_t k = 0; k < vectors.size(); ++k) {
        vectors[k] = plan->pairs[static_cast<size_t>(header.first_pair) + k].vector;
    }
    return ReadShardPart(path, header, coeff_count, vectors.data());
}

// Fills every pair's vector from the shard parts beside the cache. The parts of one shard count
// N are used when all N are there and every one fits this run; the counts found are tried from
// the smallest up. Returns false, having said which part was missing or did not fit (the first
// of the smallest count), when no count was complete; false and silent when there is no part.
bool AssembleFromParts(const TransferPassInput& in, TransferPassKind kind,
                       const std::string& cache_path, PairPlan* plan) {
    const std::map<int, std::set<int>> found = FindShardParts(cache_path);
    if (found.empty()) return false;
    SceneStamp local;
    SceneStamp* stamp = nullptr;
    const bool stamped = StampScene(in, &stamp, &local);
    ShardPartHeader header = PartHeader(in, kind, *stamp, plan->pairs.size());
    std::string problem;
    for (const auto& entry : found) {
        const int count = entry.first;
        std::string first_problem;
        for (int i = 1; i <= count && first_problem.empty(); ++i) {
            const std::string part = ShardPartName(cache_path, i, count);
            SetSlice(&header, i, count);
            if (!stamped || entry.second.count(i) == 0 ||
                !CheckShardPart(part, header, in.coeff_count)) {
                first_problem = part;
            }
        }
        // Each part is read only once all are known to fit, so a broken last part costs no
        // reading of the others.
        for (int i = 1; i <= count && first_problem.empty(); ++i) {
            const std::string part = ShardPartName(cache_path, i, count);
            SetSlice(&header, i, count);
            if (!ReadPart(part, header, in.coeff_count, plan)) first_problem = part;
        }
        if (first_problem.empty()) {
            printf(" Assembling %s from %d shard parts.\n", cache_path.c_str(), count);
            return true;
        }
        if (problem.empty()) problem = first_problem;
    }
    printf(" Shard part %s is missing or does not match this run; computing instead.\n",
           problem.c_str());
    return false;
}

// Points each unit's matrix at base + matrix_doubles x (its place): its lead record's with
// per_record, its own number otherwise. False when the room for the pointers cannot be had.
bool PlaceUnitMatrices(PairPlan* plan, double* base, size_t matrix_doubles, bool per_record) {
    try {
        plan->unit_matrix.resize(plan->UnitCount());
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (size_t u = 0; u < plan->unit_matrix.size(); ++u) {
        plan->unit_matrix[u] = base + matrix_doubles * (per_record ? plan->unit_lead[u] : u);
    }
    return true;
}

// Gives every record the matrix of its unit's lead record, which holds the unit's.
void CopyUnitMatrices(const PairPlan& plan, double* records, size_t matrix_doubles) {
    for (size_t r = 0; r < plan.record_unit.size(); ++r) {
        const int u = plan.record_unit[r];
        if (u < 0) continue;
        const size_t lead = plan.unit_lead[static_cast<size_t>(u)];
        if (lead != r) {
            memcpy(records + r * matrix_doubles, records + lead * matrix_doubles,
                   matrix_doubles * sizeof(double));
        }
    }
}

// Whether the shadowed pass of this input sums the glossy matrices as well.
bool ShadowedSumsMatrices(const TransferPassInput& in, TransferPassKind kind) {
    return kind == PASS_SHADOWED && in.glossy && !in.glossy->values.empty();
}

// A pass that computes from the start, or assembles its vectors from shard parts. Returns false,
// having printed nothing, when its plan does not fit in memory; the caller then computes every
// corner in turn.
bool ComputeEveryPair(const TransferPassInput& in, TransferCache* cache, TransferPassKind kind,
                      bool* line_open) {
    std::unique_ptr<PairPlan> plan;
    std::unique_ptr<PairScheduler> scheduler;
    uint64_t begin = 0;
    uint64_t end = 0;
    if (!PlanProjections(in, kind, 0, 0, &plan, &scheduler, &begin, &end)) return false;
    const bool assembled = !in.no_cache && AssembleFromParts(in, kind, cache->path, plan.get());
    const size_t matrix_doubles = GlossyMatrixSize(in.coeff_count);
    const bool with_matrices =
        !assembled && ShadowedSumsMatrices(in, kind) &&
        PlaceUnitMatrices(plan.get(), in.glossy->values.data(), matrix_doubles, true);
    std::vector<std::thread> workers;
    if (assembled) {
        scheduler->MarkAllDone();
    } else {
        if (kind == PASS_SHADOWED && in.bounces > 0) known_open.Prepare(*in.scene, in.sample_count);
        workers = StartWorkers(in.threads, plan->pairs.size(), scheduler.get());
    }
    FollowCorners(*in.scene, *plan, scheduler.get(), cache, in.corner_vectors, in.coeff_count,
                  line_open, assembled);
    for (std::thread& worker : workers) worker.join();
    if (with_matrices) {
        CopyUnitMatrices(*plan, in.glossy->values.data(), matrix_doubles);
        in.glossy->filled = true;
    }
    return true;
}

const uint32_t GLOSSY_PART_PASS = 2;

std::string GlossyCachePath(const TransferPassInput& in) {
    return CacheFileName(in.scene_file, in.cache_variant, in.bands, ".dgshc");
}

// Appends doubles to a file being saved, little-endian, a chunk at a time.
void WriteDoubles(TransferCache* file, const double* values, size_t count) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // The doubles' own bytes are their stored form: no copy.
    WriteCacheBytes(file, values, count * sizeof(double));
    return;
#endif
    unsigned char chunk[1 << 15];
    const size_t per_chunk = sizeof chunk / sizeof(double);
    for (size_t done = 0; done < count;) {
        const size_t n = std::min(per_chunk, count - done);
        for (size_t k = 0; k < n; ++k) {
            uint64_t bits;
            memcpy(&bits, &values[done + k], sizeof bits);
            StoreLittleEndian(bits, 8, chunk + k * sizeof(double));
        }
        WriteCacheBytes(file, chunk, n * sizeof(double));
        done += n;
    }
}

// Saves a glossy part: the header, then the matrices. Returns 0, or 1 having said why not.
int SaveGlossyPart(const std::string& path, const ShardPartHeader& header,
                   const std::vector<double>& matrices, int coeff_count) {
    TransferCache part;
    int error = StartSavingFile(&part, path, coeff_count);
    if (error != 0) {
        printf(" Error: cannot create shard part %s (%s).\n", path.c_str(), strerror(error));
        return 1;
    }
    unsigned char bytes[SHARD_PART_HEADER_BYTES];
    EncodeShardPartHeader(header, bytes);
    WriteCacheBytes(&part, bytes, sizeof bytes);
    WriteDoubles(&part, matrices.data(), matrices.size());
    error = FinishSavingFile(&part);
    if (error != 0) {
        printf(" Error: shard part %s was not saved (%s).\n", path.c_str(), strerror(error));
        return 1;
    }
    return 0;
}

// A shard run's pass: computes its slice of the pairs and saves it as its part file. The
// progress shows the faces whose corners first use the slice's pairs, since pairs are numbered
// in the order the corners first use them. Returns 0, or the status the run ends with.
int ComputeShard(const TransferPassInput& in, TransferPassKind kind,
                 const std::string& cache_path) {
    const std::string part_path = ShardPartName(cache_path, in.shard_index, in.shard_count);
    SceneStamp local;
    SceneStamp* stamp = nullptr;
    if (!StampScene(in, &stamp, &local)) {
        printf(" Error: cannot read scene file %s (%s) to make shard part %s.\n",
               in.scene_file.c_str(), strerror(stamp->error), part_path.c_str());
        return 1;
    }
    std::unique_ptr<PairPlan> plan;
    std::unique_ptr<PairScheduler> scheduler;
    uint64_t begin = 0;
    uint64_t end = 0;
    if (!PlanProjections(in, kind, in.shard_index, in.shard_count, &plan, &scheduler, &begin,
                         &end)) {
        printf(" Memory allocation for the shard's pairs failed!\n");
        return -1;
    }
    ShardPartHeader header = PartHeader(in, kind, *stamp, plan->pairs.size());
    SetSlice(&header, in.shard_index, in.shard_count);
    // With -gt the shadowed slice's vertices get their matrices from the same rays, in unit
    // order, for the glossy part.
    const bool glossy = kind == PASS_SHADOWED && in.glossy;
    const size_t matrix_doubles = GlossyMatrixSize(in.coeff_count);
    std::vector<double> matrices;
    if (glossy) {
        try {
            matrices.assign(plan->UnitCount() * matrix_doubles, 0.0);
        } catch (const std::bad_alloc&) {
            printf(" Memory allocation for glossy transfer failed!\n");
            return -1;
        }
        if (!PlaceUnitMatrices(plan.get(), matrices.data(), matrix_doubles, false)) {
            printf(" Memory allocation for glossy transfer failed!\n");
            return -1;
        }
    }

    TransferCache part;
    int error = StartSavingFile(&part, part_path, in.coeff_count);
    if (error != 0) {
        printf(" Error: cannot create shard part %s (%s).\n", part_path.c_str(), strerror(error));
        return 1;
    }
    unsigned char bytes[SHARD_PART_HEADER_BYTES];
    EncodeShardPartHeader(header, bytes);
    WriteCacheBytes(&part, bytes, sizeof bytes);
    printf(" Shard %d of %d: computing %llu of the %llu (vertex, colour) pairs into %s\n",
           in.shard_index, in.shard_count, static_cast<unsigned long long>(end - begin),
           static_cast<unsigned long long>(plan->pairs.size()), part_path.c_str());

    std::vector<std::thread> workers =
        StartWorkers(in.threads, static_cast<size_t>(end - begin), scheduler.get());
    const Scene& scene = *in.scene;
    bool line_open = false;
    size_t corner = 0;
    size_t next_new = 0;  // the pair that the next corner using a pair for the first time gets
    for (int m = 0; m < scene.mesh_count && next_new < end; ++m) {
        const SceneMesh& mesh = scene.meshes[m];
        for (int f = 0; f < mesh.face_count && next_new < end; ++f) {
            bool shown = false;
            for (int c = 0; c < 3; ++c) {
                const size_t p = static_cast<size_t>(plan->corner_pairs[corner++]);
                if (p != next_new) continue;  // a pair an earlier corner used
                ++next_new;
                if (p < begin || p >= end) continue;
                if (!shown) PrintProgress(false, m, f, scene.mesh_count, mesh, &line_open);
                shown = true;
                scheduler->WaitFor(plan->Item(static_cast<int>(p)));
                WriteCacheRecord(&part, plan->pairs[p].vector);
            }
        }
    }
    for (std::thread& worker : workers) worker.join();
    error = FinishSavingFile(&part);
    if (error != 0) {
        printf("%s Error: shard part %s was not saved (%s).\n", line_open ? "\n" : "",
               part_path.c_str(), strerror(error));
        return 1;
    }
    if (glossy) {
        header.pass = GLOSSY_PART_PASS;
        const std::string glossy_path =
            ShardPartName(GlossyCachePath(in), in.shard_index, in.shard_count);
        printf("%s Shard %d of %d: the glossy matrices of %llu vertices into %s\n",
               line_open ? "\n" : "", in.shard_index, in.shard_count,
               static_cast<unsigned long long>(plan->UnitCount()), glossy_path.c_str());
        return SaveGlossyPart(glossy_path, header, matrices, in.coeff_count);
    }
    return 0;
}

// Hits of the first bounce that are kept for the later ones, at most this many bytes; the
// vertices whose hits do not fit find them again at each bounce. A run on the largest
// benchmark scene stays well within 2 GiB.
const size_t KEPT_HITS_BYTES = size_t(1) << 30;

enum KeptHitsState : unsigned char { HITS_NONE, HITS_FILLING, HITS_KEPT };

// What the interreflected pass carries from bounce to bounce. Every pair computes into its
// corner's interreflected vector: first the corner's shadowed vector, then each bounce added.
struct BouncePlan {
    PairPlan plan;
    int coeff_count = 0;
    // Vertices are numbered across the meshes, and triangles in scene order, which is the
    // order the ray tracer numbered them in.
    std::vector<int> corner_vertices;  // 3 per triangle: the numbers of its corners' vertices
    std::vector<int> pair_vertex;      // each pair's vertex number
    std::vector<int> owner;            // each pair's vertex's last pair
    std::vector<ShRgb> previous;       // every vertex's vector of the bounce before
    std::vector<ShRgb> next;           // and of this bounce, from its last pair
    std::vector<std::vector<KeptHit>> kept_hits;  // by the owner pair
    // HITS_NONE, HITS_FILLING or HITS_KEPT, by the owner pair: the first of a vertex's pairs to
    // find its hits keeps them for the others (a vertex's hits do not depend on the colour)
    // and, with more bounces to come, for those.
    std::unique_ptr<std::atomic<unsigned char>[]> hits_state;
    std::vector<bool> several_pairs;  // by the owner pair: whether its vertex has more than one
    std::vector<std::vector<unsigned char>> kept_open;  // by the owner pair, for several pairs
    std::atomic<size_t> kept_bytes{0};
    std::atomic<bool> out_of_memory{false};

    ShRgb* Next(int vertex) {
        return &next[static_cast<size_t>(vertex) * static_cast<size_t>(coeff_count)];
    }
};

// Numbers the vertices and triangles, and starts every vertex's bounce-0 vector at its
// shadowed vector (the last corner's, as the shadowed pass left it).
void PlanBounces(const Scene& scene, int coeff_count, BouncePlan* bp) {
    bp->coeff_count = coeff_count;
    PlanPairs(scene, PASS_INTERREFLECTED, coeff_count, &bp->plan);
    const size_t n = static_cast<size_t>(coeff_count);
    std::vector<int> mesh_base(static_cast<size_t>(scene.mesh_count) + 1, 0);
    for (int m = 0; m < scene.mesh_count; ++m)
        mesh_base[m + 1] = mesh_base[m] + scene.meshes[m].vertex_count;
    const size_t vertices = static_cast<size_t>(mesh_base[static_cast<size_t>(scene.mesh_count)]);
    bp->previous.assign(vertices * n, ShRgb{0, 0, 0});
    bp->next.assign(vertices * n, ShRgb{0, 0, 0});
    bp->corner_vertices.reserve(3 * static_cast<size_t>(scene.triangle_count));
    for (int m = 0; m < scene.mesh_count; ++m) {
        const SceneMesh& mesh = scene.meshes[m];
        for (int v = 0; v < mesh.vertex_count; ++v) {
            memcpy(&bp->previous[static_cast<size_t>(mesh_base[m] + v) * n], mesh.shadowed[v],
                   n * sizeof(ShRgb));
        }
        for (int f = 0; f < mesh.face_count; ++f) {
            for (int c = 0; c < 3; ++c)
                bp->corner_vertices.push_back(mesh_base[m] + mesh.faces[f].vertices[c]);
        }
    }
    const size_t pairs = bp->plan.pairs.size();
    bp->pair_vertex.resize(pairs);
    bp->owner.assign(pairs, -1);
    std::vector<int> last_pair(vertices, -1);
    for (size_t p = 0; p < pairs; ++p) {
        const Pair& pair = bp->plan.pairs[p];
        bp->pair_vertex[p] = mesh_base[static_cast<size_t>(pair.mesh)] + pair.vertex;
        if (pair.last) last_pair[static_cast<size_t>(bp->pair_vertex[p])] = static_cast<int>(p);
    }
    for (size_t p = 0; p < pairs; ++p)
        bp->owner[p] = last_pair[static_cast<size_t>(bp->pair_vertex[p])];
    bp->kept_hits.resize(pairs);
    bp->kept_open.resize(pairs);
    bp->hits_state.reset(new std::atomic<unsigned char>[pairs]);
    for (size_t p = 0; p < pairs; ++p) bp->hits_state[p].store(HITS_NONE, std::memory_order_relaxed);
    bp->several_pairs.assign(pairs, false);
    for (size_t p = 0; p < pairs; ++p) {
        // A white pair sums its own shadowed vector too: the vertex keeps its corner's colour's.
        if (bp->owner[p] != static_cast<int>(p) || bp->plan.pairs[p].colour == WHITE)
            bp->several_pairs[static_cast<size_t>(bp->owner[p])] = true;
    }
}

// One bounce of one pair (bounce counted from 1).
void ComputeBounce(const TransferPassInput& in, BouncePlan* bp, size_t p, int bounce) {
    static thread_local std::vector<SampleHit> found;
    static thread_local std::vector<SampleHit> restored;
    static thread_local std::vector<unsigned char> found_open;
    static thread_local std::vector<ShRgb> added;
    const Pair& pair = bp->plan.pairs[p];
    const SceneMesh& mesh = in.scene->meshes[pair.mesh];
    const double* position = mesh.points[pair.vertex];
    const double* normal = mesh.normals[pair.vertex];
    const size_t n = static_cast<size_t>(in.coeff_count);
    const bool last = bp->owner[p] == static_cast<int>(p);
    const size_t owner = static_cast<size_t>(bp->owner[p]);
    // The pairs of a vertex with several colours also note which of its rays meet nothing: a
    // pair other than the vertex's last then sums its own shadowed vector from them.
    const bool with_open = bounce == 1 && bp->several_pairs[owner];
    ShRgb* total = pair.vector;
    try {
        added.assign(n, ShRgb{0, 0, 0});
        if (with_open) found_open.resize(static_cast<size_t>(in.sample_count));
    } catch (const std::bad_alloc&) {
        bp->out_of_memory.store(true);
        return;
    }
    // Kept hits are written once, during the first bounce, and read only once marked kept.
    std::atomic<unsigned char>& state = bp->hits_state[owner];
    const std::vector<SampleHit>* hits = &found;
    const unsigned char* open = found_open.data();
    if (state.load(std::memory_order_acquire) == HITS_KEPT) {
        const std::vector<KeptHit>& kept = bp->kept_hits[owner];
        try {
            restored.resize(kept.size());
        } catch (const std::bad_alloc&) {
            bp->out_of_memory.store(true);
            return;
        }
        RestoreHits(position, in.samples, kept.data(), kept.size(), restored.data());
        hits = &restored;
        open = bp->kept_open[owner].data();
    } else {
        found.clear();
        const uint64_t* known =
            known_open.Noted(*in.scene, in.sample_count, pair.mesh, pair.vertex);
        if (FindFrontHits(position, normal, in.samples, in.sample_count, &found,
                          with_open ? found_open.data() : nullptr, known) != 0) {
            bp->out_of_memory.store(true);
            return;
        }
        unsigned char none = HITS_NONE;
        if (bounce == 1 && (in.bounces > 1 || bp->several_pairs[owner]) &&
            state.compare_exchange_strong(none, HITS_FILLING)) {
            const size_t bytes =
                found.size() * sizeof(KeptHit) + (with_open ? found_open.size() : 0);
            bool kept = false;
            if (bp->kept_bytes.fetch_add(bytes) + bytes <= KEPT_HITS_BYTES) {
                try {
                    std::vector<KeptHit>& to = bp->kept_hits[owner];
                    to.resize(found.size());
                    for (size_t h = 0; h < found.size(); ++h)
                        to[h] = KeptHit{found[h].sample, found[h].triangle};
                    if (with_open) bp->kept_open[owner].assign(found_open.begin(), found_open.end());
                    kept = true;
                } catch (const std::bad_alloc&) {
                    // Found again by each pair and at each bounce instead.
                }
            }
            // A vertex whose hits did not fit finds them again; it does not try to keep them
            // a second time.
            state.store(kept ? HITS_KEPT : HITS_FILLING, std::memory_order_release);
        }
    }
    if (bounce == 1) {
        if (last && !pair.last_colour) {
            memcpy(total, mesh.shadowed[pair.vertex], n * sizeof(ShRgb));
        } else {
            // The vertex keeps the shadowed vector of its last corner's colour; this corner's
            // has its own, summed over the rays that met nothing, as the shadowed pass sums it.
            memset(total, 0, n * sizeof(ShRgb));
            ProjectOpenTransfer(normal, pair.colour, in.samples, open, total, in.sample_count,
                                in.coeff_count);
        }
    }
    ProjectBounce(position, normal, pair.colour, in.samples, in.sample_count, hits->data(),
                  static_cast<int>(hits->size()), bp->corner_vertices.data(), bp->previous.data(),
                  added.data(), in.coeff_count);
    for (size_t i = 0; i < n; ++i) {
        total[i].r += added[i].r;
        total[i].g += added[i].g;
        total[i].b += added[i].b;
    }
    if (last && pair.last_colour) {
        ScaleVector(pair.last_colour, added.data(), bp->Next(bp->pair_vertex[p]), in.coeff_count);
    } else if (last) {
        memcpy(bp->Next(bp->pair_vertex[p]), added.data(), n * sizeof(ShRgb));
    }
}

// The interreflected pass from the start: for each bounce, every pair's bounce from every
// vertex's vector of the bounce before; the records, once the last bounce is done. The hits of
// a vertex's rays are the same for every bounce, so the first bounce keeps them (as far as
// KEPT_HITS_BYTES allows) for the others. Returns false, having printed why, when the memory
// for the pass cannot be had.
bool ComputeInterreflection(const TransferPassInput& in, TransferCache* cache, bool* line_open) {
    // A hit names its triangle by the number of its AddTriangle call, which must be the number
    // of its face in the scene for the corner vertices to be its own.
    if (added_triangle_count != in.scene->triangle_count) {
        printf("\n Interreflected transfer failed: the scene has %d faces but the ray tracer %d "
               "triangles.\n",
               in.scene->triangle_count, added_triangle_count);
        return false;
    }
    std::unique_ptr<BouncePlan> bp;
    try {
        bp.reset(new BouncePlan);
        PlanBounces(*in.scene, in.coeff_count, bp.get());
    } catch (const std::bad_alloc&) {
        bp.reset();
        printf("\n Memory allocation for interreflected transfer failed!\n");
        return false;
    }
    const size_t pairs = bp->plan.pairs.size();
    for (int bounce = 1; bounce <= in.bounces; ++bounce) {
        printf("\n Bounce #%d of %d\n", bounce, in.bounces);
        *line_open = false;
        std::unique_ptr<PairScheduler> scheduler;
        try {
            BouncePlan* planned = bp.get();
            scheduler.reset(
                new PairScheduler(pairs, 1, [&in, planned, bounce](size_t first, size_t end) {
                    for (size_t p = first; p < end; ++p) ComputeBounce(in, planned, p, bounce);
                }));
        } catch (const std::bad_alloc&) {
            scheduler.reset();
            printf("\n Memory allocation for interreflected transfer failed!\n");
            return false;
        }
        std::vector<std::thread> workers = StartWorkers(in.threads, pairs, scheduler.get());
        // The corners' records and vectors are those of the last bounce.
        const bool last = bounce == in.bounces;
        FollowCorners(*in.scene, bp->plan, scheduler.get(), last ? cache : nullptr,
                      last ? in.corner_vectors : nullptr, in.coeff_count, line_open);
        for (std::thread& worker : workers) worker.join();
        if (bp->out_of_memory.load()) {
            printf("\n Memory allocation for interreflected transfer failed!\n");
            return false;
        }
        bp->previous.swap(bp->next);
    }
    return true;
}

GlossyCacheKey GlossyKey(const TransferPassInput& in, const SceneStamp& stamp) {
    GlossyCacheKey key;
    key.bands = static_cast<uint32_t>(in.bands);
    key.samples = static_cast<uint32_t>(in.samples_per_axis);
    for (int m = 0; m < in.scene->mesh_count; ++m)
        key.vertices += static_cast<uint64_t>(in.scene->meshes[m].vertex_count);
    key.up_axis = static_cast<uint32_t>(static_cast<unsigned char>(in.up_axis));
    key.scene_size = stamp.size;
    key.scene_crc = stamp.crc;
    return key;
}

// Every face's progress line, in order; with a scheduler, each once its corners' vertices are
// done.
void FollowFaces(const Scene& scene, const PairPlan* plan, PairScheduler* scheduler, bool reading,
                 bool* line_open) {
    size_t corner = 0;
    for (int m = 0; m < scene.mesh_count; ++m) {
        const SceneMesh& mesh = scene.meshes[m];
        for (int f = 0; f < mesh.face_count; ++f) {
            for (int c = 0; scheduler && c < 3; ++c)
                scheduler->WaitFor(plan->Item(plan->corner_pairs[corner++]));
            PrintProgress(reading, m, f, scene.mesh_count, mesh, line_open);
        }
    }
}

// Reads the matrices of a fitting cache file, mesh by mesh with the reading lines. False, having
// said so, when the file gives out.
bool ReadGlossyFile(const TransferPassInput& in, const std::string& path, const GlossyCacheKey& key,
                    GlossyMatrices* glossy, bool* line_open) {
    FILE* file = OpenGlossyCache(path, key, in.coeff_count);
    const size_t matrix_doubles = GlossyMatrixSize(in.coeff_count);
    const Scene& scene = *in.scene;
    bool ok = file != nullptr;
    double* next = glossy->values.data();
    for (int m = 0; ok && m < scene.mesh_count; ++m) {
        const SceneMesh& mesh = scene.meshes[m];
        const size_t count = static_cast<size_t>(mesh.vertex_count);
        ok = ReadGlossyMatrices(file, next, count, in.coeff_count);
        next += count * matrix_doubles;
        for (int f = 0; ok && f < mesh.face_count; ++f)
            PrintProgress(true, m, f, scene.mesh_count, mesh, line_open);
    }
    if (file) fclose(file);
    if (!ok) {
        printf("\n Warning: reading cache file %s failed; computing the rest of the pass.\n",
               path.c_str());
        *line_open = false;
    }
    return ok;
}

// The distinct vertices of pairs first .. end - 1, in the order the pairs first use them.
std::vector<size_t> SliceUnits(const PairPlan& plan, uint64_t first, uint64_t end,
                               std::vector<uint64_t>* seen, uint64_t mark) {
    std::vector<size_t> units;
    for (uint64_t p = first; p < end; ++p) {
        const size_t u = static_cast<size_t>(plan.pair_unit[static_cast<size_t>(p)]);
        if ((*seen)[u] == mark) continue;
        (*seen)[u] = mark;
        units.push_back(u);
    }
    return units;
}

// Fills the matrices from the glossy parts beside the cache, as AssembleFromParts does for the
// vectors.
bool AssembleGlossyParts(const TransferPassInput& in, const std::string& path, const PairPlan& plan,
                         GlossyMatrices* glossy) {
    const std::map<int, std::set<int>> found = FindShardParts(path);
    if (found.empty()) return false;
    SceneStamp local;
    SceneStamp* stamp = nullptr;
    const bool stamped = StampScene(in, &stamp, &local);
    ShardPartHeader header = PartHeader(in, PASS_SHADOWED, *stamp, plan.pairs.size());
    header.pass = GLOSSY_PART_PASS;
    const size_t matrix_doubles = GlossyMatrixSize(in.coeff_count);
    const uint64_t record_bytes = matrix_doubles * sizeof(double);
    std::vector<uint64_t> seen(plan.UnitCount(), 0);
    uint64_t mark = 0;
    std::string problem;
    for (const auto& entry : found) {
        const int count = entry.first;
        std::string first_problem;
        for (int pass = 0; pass < 2 && first_problem.empty(); ++pass) {
            // First every part's checks, then the reading, as for the vectors.
            for (int i = 1; i <= count && first_problem.empty(); ++i) {
                const std::string part = ShardPartName(path, i, count);
                SetSlice(&header, i, count);
                const std::vector<size_t> units = SliceUnits(
                    plan, header.first_pair, header.first_pair + header.pair_count, &seen, ++mark);
                if (pass == 0) {
                    if (!stamped || entry.second.count(i) == 0 ||
                        !CheckShardPartRecords(part, header, record_bytes, units.size())) {
                        first_problem = part;
                    }
                    continue;
                }
                double* values = glossy->values.data();
                auto take = [&](uint64_t k, const unsigned char* bytes) {
                    double* to =
                        values + plan.unit_lead[units[static_cast<size_t>(k)]] * matrix_doubles;
                    for (size_t d = 0; d < matrix_doubles; ++d) {
                        const uint64_t bits = LoadLittleEndian(bytes + d * sizeof(double), 8);
                        memcpy(&to[d], &bits, sizeof(double));
                    }
                };
                if (!ReadShardPartRecords(part, header, record_bytes, units.size(), take))
                    first_problem = part;
            }
        }
        if (first_problem.empty()) {
            printf(" Assembling %s from %d shard parts.\n", path.c_str(), count);
            CopyUnitMatrices(plan, glossy->values.data(), matrix_doubles);
            return true;
        }
        if (problem.empty()) problem = first_problem;
    }
    printf(" Shard part %s is missing or does not match this run; computing instead.\n",
           problem.c_str());
    return false;
}

// Fills every matrix that the shadowed pass or a cache file did not: from shard parts, else
// computed, with the progress lines. False when the memory for the work cannot be had.
bool FillGlossy(const TransferPassInput& in, const std::string& path, GlossyMatrices* glossy,
                bool* line_open) {
    if (glossy->filled) {
        FollowFaces(*in.scene, nullptr, nullptr, false, line_open);
        return true;
    }
    std::fill(glossy->values.begin(), glossy->values.end(), 0.0);
    std::unique_ptr<PairPlan> plan;
    std::unique_ptr<PairScheduler> scheduler;
    const size_t matrix_doubles = GlossyMatrixSize(in.coeff_count);
    try {
        plan.reset(new PairPlan);
        PlanPairs(*in.scene, PASS_SHADOWED, in.coeff_count, plan.get());
        PlanUnits(*in.scene, 0, plan->pairs.size(), plan.get());
        if (!PlaceUnitMatrices(plan.get(), glossy->values.data(), matrix_doubles, true))
            return false;
        const PairPlan* planned = plan.get();
        scheduler.reset(
            new PairScheduler(plan->UnitCount(), 1, [&in, planned](size_t first, size_t last) {
                ProjectUnits(in, *planned, first, last, false);
            }));
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!in.no_cache && AssembleGlossyParts(in, path, *plan, glossy)) {
        glossy->filled = true;
        FollowFaces(*in.scene, nullptr, nullptr, true, line_open);
        return true;
    }
    std::vector<std::thread> workers = StartWorkers(in.threads, plan->UnitCount(), scheduler.get());
    FollowFaces(*in.scene, plan.get(), scheduler.get(), false, line_open);
    for (std::thread& worker : workers) worker.join();
    CopyUnitMatrices(*plan, glossy->values.data(), matrix_doubles);
    glossy->filled = true;
    return true;
}

size_t VertexRecords(const Scene& scene) {
    size_t records = 0;
    for (int m = 0; m < scene.mesh_count; ++m)
        records += static_cast<size_t>(scene.meshes[m].vertex_count);
    return records;
}

// The glossy pass: the matrices from the shadowed pass, the cache file, shard parts or computed,
// and the cache saved unless it was read.
int ProcessGlossyPass(const TransferPassInput& in) {
    printf("\n SH projecting glossy shadowed transfer function...\n");
    printf(" Calculating %d bands (%d coefficients)...\n", in.bands, in.coeff_count);
    GlossyMatrices& glossy = *in.glossy;
    const size_t matrix_doubles = GlossyMatrixSize(in.coeff_count);
    if (glossy.values.empty()) {
        const size_t records = VertexRecords(*in.scene);
        bool ok = records == 0 || matrix_doubles <= SIZE_MAX / sizeof(double) / records;
        try {
            if (ok) glossy.values.assign(records * matrix_doubles, 0.0);
        } catch (const std::bad_alloc&) {
            ok = false;
        } catch (const std::length_error&) {
            ok = false;
        }
        if (!ok) {
            printf(" Memory allocation for glossy transfer failed!\n");
            return -1;
        }
    }
    const std::string path = GlossyCachePath(in);
    SceneStamp local;
    SceneStamp* stamp = nullptr;
    const bool stamped = StampScene(in, &stamp, &local);
    const GlossyCacheKey key = GlossyKey(in, *stamp);
    bool line_open = false;
    if (!in.no_cache && stamped) {
        int64_t size = 0;
        const char* field = nullptr;
        switch (CheckGlossyCache(path, key, in.coeff_count, &size, &field)) {
            case GLOSSY_CACHE_FITS:
                if (!glossy.filled && ReadGlossyFile(in, path, key, &glossy, &line_open)) {
                    glossy.filled = true;
                    printf("\n SH projecting glossy shadowed transfer function done.\n");
                    return 0;
                }
                break;
            case GLOSSY_CACHE_WRONG_SIZE:
                printf(" Warning: cache file %s has %lld bytes instead of %lld; recomputing it.\n",
                       path.c_str(), static_cast<long long>(size),
                       static_cast<long long>(GlossyCacheFileSize(key, in.coeff_count)));
                break;
            case GLOSSY_CACHE_MISMATCH:
                printf(" Warning: cache file %s does not match this run (%s); recomputing it.\n",
                       path.c_str(), field);
                break;
            case GLOSSY_CACHE_MISSING:
                break;
        }
    }
    TransferCache file;
    bool saving = false;
    const int error = stamped ? StartSavingFile(&file, path, in.coeff_count) : stamp->error;
    if (error != 0) {
        printf(" Warning: cannot create cache file %s (%s); computing without cache.\n",
               path.c_str(), strerror(error));
    } else {
        saving = true;
    }
    if (!FillGlossy(in, path, &glossy, &line_open)) {
        if (saving) AbandonTransferCache(&file);
        printf("%s Memory allocation for glossy transfer failed!\n", line_open ? "\n" : "");
        return -1;
    }
    if (saving) {
        unsigned char header[GLOSSY_CACHE_HEADER_BYTES];
        EncodeGlossyCacheHeader(key, header);
        WriteCacheBytes(&file, header, sizeof header);
        WriteDoubles(&file, glossy.values.data(), glossy.values.size());
        CloseTransferCache(&file, line_open);
    }
    printf("\n SH projecting glossy shadowed transfer function done.\n");
    return 0;
}

}  // namespace

bool GlossyCacheFits(const TransferPassInput& input) {
    if (input.no_cache) return false;
    SceneStamp local;
    SceneStamp* stamp = nullptr;
    if (!StampScene(input, &stamp, &local)) return false;
    int64_t size = 0;
    const char* field = nullptr;
    return CheckGlossyCache(GlossyCachePath(input), GlossyKey(input, *stamp), input.coeff_count,
                            &size, &field) == GLOSSY_CACHE_FITS;
}

int ProcessTransferPass(TransferPassKind kind, const TransferPassInput& input) {
    const int coeff_count = input.coeff_count;
    if (kind == PASS_GLOSSY) return ProcessGlossyPass(input);
    if (kind == PASS_INTERREFLECTED) {
        printf("\n SH projecting diffuse interreflected transfer function...\n");
        TransferCache cache;
        // Each number of bounces has its own file.
        const std::string extension = "_" + std::to_string(input.bounces) + ".dishc";
        OpenTransferCache(&cache,
                          CacheFileName(input.scene_file, input.cache_variant, input.bands,
                                        extension.c_str()),
                          CacheFileSize(*input.scene, coeff_count), coeff_count, input.no_cache);
        bool line_open = false;
        bool ok = true;
        // A file that gives out part way through leaves the rest to a computation, which
        // needs every bounce of every vertex.
        if (cache.mode != CACHE_READ ||
            !ProcessEveryCorner(input, &cache, kind, nullptr, &line_open)) {
            ok = ComputeInterreflection(input, &cache, &line_open);
        }
        known_open.Release();
        if (!ok) {
            AbandonTransferCache(&cache);
            return -1;
        }
        CloseTransferCache(&cache, line_open);
        printf("\n SH projecting diffuse interreflected transfer function done.\n");
        return 0;
    }

    const bool shadowed = kind == PASS_SHADOWED;
    const char* name = shadowed ? "shadowed" : "unshadowed";
    const TransferProjection project =
        shadowed ? ProjectShadowedTransfer : ProjectUnshadowedTransfer;

    printf("\n SH projecting diffuse %s transfer function...\n", name);
    printf(" Calculating %d bands (%d coefficients)...\n", input.bands, coeff_count);

    const std::string cache_path =
        CacheFileName(input.scene_file, input.cache_variant, input.bands,
                      shadowed ? ".dsshc" : ".dushc");
    if (input.shard_count > 0) {
        const int status = ComputeShard(input, kind, cache_path);
        if (status != 0) return status;
    } else {
        TransferCache cache;
        if (input.use_cache_file) {
            OpenTransferCache(&cache, cache_path, CacheFileSize(*input.scene, coeff_count),
                              coeff_count, input.no_cache);
        }
        bool line_open = false;
        if (cache.mode == CACHE_READ || !ComputeEveryPair(input, &cache, kind, &line_open)) {
            ProcessEveryCorner(input, &cache, kind, project, &line_open);
        }
        CloseTransferCache(&cache, line_open);
    }

    printf("\n SH projecting diffuse %s transfer function done.\n\n", name);
    return 0;
}
