// scene/refine.cpp: midpoint refinement of the scene's triangles along geometric edges.
#include "scene/refine.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "raytrace/raytrace.h"
#include "textured_corners.h"

namespace {

// A total order on positions: by value, coordinate by coordinate, then (for values equal but
// stored differently, as 0 and -0) by their bits, so that every face finds the same first end.
int ComparePositions(const double* p, const double* q) {
    for (int i = 0; i < 3; ++i) {
        if (p[i] < q[i]) return -1;
        if (p[i] > q[i]) return 1;
    }
    return memcmp(p, q, 3 * sizeof(double));
}

// Positions' bits, as the edge tables compare them: 0 and -0 are different ends.
bool SameBits(const double* p, const double* q) { return memcmp(p, q, 3 * sizeof(double)) == 0; }

uint64_t Mix(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    return h ^ (h >> 33);
}

uint64_t HashEnds(const double* a, const double* b) {
    uint64_t h = 0x9e3779b97f4a7c15ULL;
    for (const double* p : {a, b}) {
        for (int i = 0; i < 3; ++i) {
            uint64_t bits;
            memcpy(&bits, &p[i], sizeof bits);
            h = Mix(h ^ bits);
        }
    }
    return h;
}

// An open-addressing table of entry numbers (the caller keeps the entries and tells whether
// one matches), with room for count entries at most half full.
class SlotTable {
  public:
    explicit SlotTable(size_t count = 0) { Reset(count); }
    void Reset(size_t count) {
        size_t size = 16;
        while (size < 2 * count) size *= 2;
        slots_.assign(size, -1);
        mask_ = size - 1;
    }
    // The entry that matches under hash, or the free slot where a new one goes (-1 in it).
    template <typename Matches>
    int* Find(uint64_t hash, Matches matches) {
        for (size_t i = static_cast<size_t>(hash) & mask_;; i = (i + 1) & mask_) {
            if (slots_[i] < 0 || matches(slots_[i])) return &slots_[i];
        }
    }

  private:
    std::vector<int> slots_;
    size_t mask_ = 0;
};

double EdgeLength(const double* a, const double* b) {
    const double d[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    return sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

void Midpoint(const double* a, const double* b, double* out) {
    for (int i = 0; i < 3; ++i) out[i] = (a[i] + b[i]) / 2;
}

// Puts the ends in canonical order: the smaller position first, and of two vertices at the same
// position the lower index.
void Canonical(const double (*points)[3], int* va, int* vb) {
    const int order = ComparePositions(points[*va], points[*vb]);
    if (order > 0 || (order == 0 && *vb < *va)) {
        const int t = *va;
        *va = *vb;
        *vb = t;
    }
}

struct MeshEdge {
    int mesh;
    int va;
    int vb;
    int geo;
    int split_vertex;  // in its mesh, once assigned; -1 before
};

struct Geo {
    const double* a;
    const double* b;
    double length;
};

// The face edge k of a face joins corners k and k + 1.
struct Workspace {
    std::vector<MeshEdge> mesh_edges;
    std::vector<std::vector<int>> face_edges;  // per mesh, 3 per face: the mesh edge
    std::vector<Geo> geos;
    std::vector<unsigned char> split;
};

// Whether geometric edge g counts as longer than h for the two-split cut.
bool Longer(const Geo* geos, int g, int h) {
    if (geos[g].length != geos[h].length) return geos[g].length > geos[h].length;
    const int order = ComparePositions(geos[g].a, geos[h].a);
    return order != 0 ? order < 0 : ComparePositions(geos[g].b, geos[h].b) < 0;
}

// Appends the faces that face becomes, given the split vertex of each of its edges (-1: not
// split) and whether edge k's midpoint starts the two-split diagonal.
template <typename Emit>
void CutFace(const int c[3], const int mid[3], const int edge_geo[3], const Geo* geos, Emit emit) {
    const int splits = (mid[0] >= 0) + (mid[1] >= 0) + (mid[2] >= 0);
    if (splits == 0) {
        emit(c[0], c[1], c[2]);
    } else if (splits == 3) {
        emit(c[0], mid[0], mid[2]);
        emit(mid[0], c[1], mid[1]);
        emit(mid[2], mid[1], c[2]);
        emit(mid[0], mid[1], mid[2]);
    } else if (splits == 1) {
        const int k = mid[0] >= 0 ? 0 : (mid[1] >= 0 ? 1 : 2);
        emit(c[k], mid[k], c[(k + 2) % 3]);
        emit(mid[k], c[(k + 1) % 3], c[(k + 2) % 3]);
    } else {
        // Edge k is the one left whole; edges k + 1 and k + 2 meet at corner k + 2.
        const int k = mid[0] < 0 ? 0 : (mid[1] < 0 ? 1 : 2);
        const int k1 = (k + 1) % 3;
        const int k2 = (k + 2) % 3;
        const int m1 = mid[k1];
        const int m2 = mid[k2];
        emit(m1, c[k2], m2);
        if (Longer(geos, edge_geo[k1], edge_geo[k2])) {
            emit(c[k], c[k1], m1);
            emit(c[k], m1, m2);
        } else {
            emit(c[k], c[k1], m2);
            emit(c[k1], m1, m2);
        }
    }
}

// Finds every geometric edge and every mesh's edges along it.
void CollectEdges(const Scene& scene, Workspace* w) {
    // A closed mesh has one and a half edges per face.
    const size_t expected = 3 * static_cast<size_t>(scene.triangle_count) / 2 + 1;
    SlotTable geo_of(expected);
    SlotTable mesh_edge_of;
    w->geos.reserve(expected);
    w->mesh_edges.reserve(expected);
    w->face_edges.resize(static_cast<size_t>(scene.mesh_count));
    for (int m = 0; m < scene.mesh_count; ++m) {
        const SceneMesh& mesh = scene.meshes[m];
        // An edge's faces are mostly near each other, and a mesh has at most three edges a face.
        mesh_edge_of.Reset(3 * static_cast<size_t>(mesh.face_count));
        std::vector<int>& face_edges = w->face_edges[m];
        face_edges.resize(3 * static_cast<size_t>(mesh.face_count));
        for (int f = 0; f < mesh.face_count; ++f) {
            for (int k = 0; k < 3; ++k) {
                int va = mesh.faces[f].vertices[k];
                int vb = mesh.faces[f].vertices[(k + 1) % 3];
                Canonical(mesh.points, &va, &vb);
                const uint64_t by_index = (static_cast<uint64_t>(static_cast<uint32_t>(va)) << 32) |
                                          static_cast<uint32_t>(vb);
                int* slot = mesh_edge_of.Find(Mix(by_index), [&](int e) {
                    const MeshEdge& edge = w->mesh_edges[static_cast<size_t>(e)];
                    return edge.va == va && edge.vb == vb;
                });
                if (*slot < 0) {
                    const double* a = mesh.points[va];
                    const double* b = mesh.points[vb];
                    int* geo = geo_of.Find(HashEnds(a, b), [&](int g) {
                        const Geo& other = w->geos[static_cast<size_t>(g)];
                        return SameBits(other.a, a) && SameBits(other.b, b);
                    });
                    if (*geo < 0) {
                        *geo = static_cast<int>(w->geos.size());
                        w->geos.push_back({a, b, EdgeLength(a, b)});
                    }
                    *slot = static_cast<int>(w->mesh_edges.size());
                    w->mesh_edges.push_back({m, va, vb, *geo, -1});
                }
                face_edges[3 * static_cast<size_t>(f) + k] = *slot;
            }
        }
    }
}

// Asks split about every geometric edge, its uses listed in the order the faces met them.
int DecideSplits(const SplitTest& test, Workspace* w) {
    const size_t geo_count = w->geos.size();
    std::vector<int> first(geo_count + 1, 0);
    for (const MeshEdge& e : w->mesh_edges) ++first[static_cast<size_t>(e.geo) + 1];
    for (size_t g = 0; g < geo_count; ++g) first[g + 1] += first[g];
    std::vector<EdgeUse> uses(w->mesh_edges.size());
    std::vector<int> filled(first.begin(), first.end() - 1);
    for (const MeshEdge& e : w->mesh_edges)
        uses[static_cast<size_t>(filled[e.geo]++)] = {e.mesh, e.va, e.vb};
    w->split.assign(geo_count, 0);
    int count = 0;
    for (size_t g = 0; g < geo_count; ++g) {
        const GeometricEdge edge{w->geos[g].a, w->geos[g].b, w->geos[g].length, &uses[first[g]],
                                 first[g + 1] - first[g]};
        if (test(edge)) {
            w->split[g] = 1;
            ++count;
        }
    }
    return count;
}

// A mesh's arrays after a round, allocated before anything of the old mesh is touched.
struct NewMesh {
    SceneFace* faces = nullptr;
    double (*points)[3] = nullptr;
    double (*normals)[3] = nullptr;
    ShRgb** unshadowed = nullptr;
    ShRgb** shadowed = nullptr;
    ShRgb** interreflected = nullptr;
    double (*texcoords)[2] = nullptr;  // for a mesh with texture coordinates
    int vertex_count = 0;
    int face_count = 0;
    int old_vertex_count = 0;

    // The new vertices' own vectors and every array; nothing of the old mesh.
    void Release() {
        for (int v = old_vertex_count; v < vertex_count; ++v) {
            if (unshadowed) free(unshadowed[v]);
            if (shadowed) free(shadowed[v]);
            if (interreflected) free(interreflected[v]);
        }
        free(faces);
        free(points);
        free(normals);
        free(unshadowed);
        free(shadowed);
        free(interreflected);
        free(texcoords);
        *this = NewMesh{};
    }
};

// The mesh gives up its arrays (not the vectors they point to) and its textured corners, and
// takes the new mesh's arrays in their place.
void TakeNewMesh(const NewMesh& n, SceneMesh* mesh) {
    FreeTexturedCorners(mesh);
    free(mesh->faces);
    free(mesh->points);
    free(mesh->normals);
    free(mesh->unshadowed);
    free(mesh->shadowed);
    free(mesh->interreflected);
    free(mesh->texcoords);
    mesh->faces = n.faces;
    mesh->points = n.points;
    mesh->normals = n.normals;
    mesh->unshadowed = n.unshadowed;
    mesh->shadowed = n.shadowed;
    mesh->interreflected = n.interreflected;
    mesh->texcoords = n.texcoords;
    mesh->vertex_count = n.vertex_count;
    mesh->face_count = n.face_count;
}

template <typename T>
bool Zeroed(T** out, size_t count) {
    *out = static_cast<T*>(calloc(count == 0 ? 1 : count, sizeof(T)));
    return *out != nullptr;
}

bool AllocateNewMesh(const SceneMesh& mesh, int coeff_count, NewMesh* n) {
    const size_t vertices = static_cast<size_t>(n->vertex_count);
    const size_t old_vertices = static_cast<size_t>(mesh.vertex_count);
    if (!Zeroed(&n->faces, static_cast<size_t>(n->face_count)) || !Zeroed(&n->points, vertices) ||
        !Zeroed(&n->normals, vertices) || !Zeroed(&n->unshadowed, vertices) ||
        !Zeroed(&n->shadowed, vertices) ||
        (mesh.interreflected && !Zeroed(&n->interreflected, vertices)) ||
        (mesh.texcoords && !Zeroed(&n->texcoords, vertices))) {
        return false;
    }
    if (old_vertices > 0) {
        memcpy(n->points, mesh.points, old_vertices * sizeof *n->points);
        memcpy(n->normals, mesh.normals, old_vertices * sizeof *n->normals);
        memcpy(n->unshadowed, mesh.unshadowed, old_vertices * sizeof *n->unshadowed);
        memcpy(n->shadowed, mesh.shadowed, old_vertices * sizeof *n->shadowed);
        if (mesh.interreflected) {
            memcpy(n->interreflected, mesh.interreflected,
                   old_vertices * sizeof *n->interreflected);
        }
        if (mesh.texcoords)
            memcpy(n->texcoords, mesh.texcoords, old_vertices * sizeof *n->texcoords);
    }
    const size_t coeffs = static_cast<size_t>(coeff_count);
    for (size_t v = old_vertices; v < vertices; ++v) {
        if (!Zeroed(&n->unshadowed[v], coeffs) || !Zeroed(&n->shadowed[v], coeffs) ||
            (n->interreflected && !Zeroed(&n->interreflected[v], coeffs))) {
            return false;
        }
    }
    return true;
}

// Numbers each split mesh edge's vertex in face order and counts the faces to come; false when a
// count passes what an int holds.
bool PlanMesh(const SceneMesh& mesh, int m, Workspace* w, NewMesh* n) {
    int64_t vertices = mesh.vertex_count;
    int64_t faces = 0;
    const std::vector<int>& face_edges = w->face_edges[m];
    for (int f = 0; f < mesh.face_count; ++f) {
        int splits = 0;
        for (int k = 0; k < 3; ++k) {
            MeshEdge& e =
                w->mesh_edges[static_cast<size_t>(face_edges[3 * static_cast<size_t>(f) + k])];
            if (!w->split[e.geo]) continue;
            ++splits;
            if (e.split_vertex < 0)
                e.split_vertex = static_cast<int>(std::min<int64_t>(vertices++, INT_MAX));
        }
        faces += splits == 0 ? 1 : splits + 1;
    }
    if (vertices > INT_MAX || faces > INT_MAX) return false;
    n->old_vertex_count = mesh.vertex_count;
    n->vertex_count = static_cast<int>(vertices);
    n->face_count = static_cast<int>(faces);
    return true;
}

// Fills the new mesh's split vertices and faces.
void BuildMesh(const SceneMesh& mesh, int m, const Workspace& w, NewMesh* n,
               std::vector<int>* parent) {
    const std::vector<int>& face_edges = w.face_edges[m];
    // The face normals along each split edge, for a split vertex whose ends' normals cancel.
    std::vector<double> face_sums(3 * static_cast<size_t>(n->vertex_count - n->old_vertex_count),
                                  0.0);
    int next_face = 0;
    if (parent) parent->resize(static_cast<size_t>(n->face_count));
    for (int f = 0; f < mesh.face_count; ++f) {
        const SceneFace& face = mesh.faces[f];
        int mid[3];
        int geo[3];
        for (int k = 0; k < 3; ++k) {
            const MeshEdge& e =
                w.mesh_edges[static_cast<size_t>(face_edges[3 * static_cast<size_t>(f) + k])];
            geo[k] = e.geo;
            mid[k] = w.split[e.geo] ? e.split_vertex : -1;
            if (mid[k] < 0) continue;
            double* sum = &face_sums[3 * static_cast<size_t>(mid[k] - n->old_vertex_count)];
            for (int i = 0; i < 3; ++i) sum[i] += face.normal[i];
            Midpoint(mesh.points[e.va], mesh.points[e.vb], n->points[mid[k]]);
            // A split vertex's texture coordinates blend its edge's ends', as its position does.
            if (n->texcoords) {
                for (int i = 0; i < 2; ++i) {
                    n->texcoords[mid[k]][i] =
                        (mesh.texcoords[e.va][i] + mesh.texcoords[e.vb][i]) / 2;
                }
            }
            const double* na = mesh.normals[e.va];
            const double* nb = mesh.normals[e.vb];
            double* normal = n->normals[mid[k]];
            for (int i = 0; i < 3; ++i) normal[i] = na[i] + nb[i];
        }
        CutFace(face.vertices, mid, geo, w.geos.data(), [&](int v0, int v1, int v2) {
            SceneFace& out = n->faces[next_face];
            out = face;
            out.vertices[0] = v0;
            out.vertices[1] = v1;
            out.vertices[2] = v2;
            if (parent) (*parent)[static_cast<size_t>(next_face)] = f;
            ++next_face;
        });
    }
    for (int v = n->old_vertex_count; v < n->vertex_count; ++v) {
        double* normal = n->normals[v];
        double length = sqrt(normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2]);
        if (!(length > 0.0)) {
            const double* sum = &face_sums[3 * static_cast<size_t>(v - n->old_vertex_count)];
            for (int i = 0; i < 3; ++i) normal[i] = sum[i];
            length = sqrt(normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2]);
        }
        if (length > 0.0) {
            for (int i = 0; i < 3; ++i) normal[i] /= length;
        }
    }
}

// Pieces of faces counted at most: a few seconds.
const int64_t COUNT_VISITS = int64_t(200) << 20;

// Counts the triangles one triangle becomes, as the rounds would cut it; a count beyond cap is
// given as cap.
int64_t CountFace(const double* p0, const double* p1, const double* p2, double length, int depth,
                  int64_t cap, int64_t* visits) {
    // A sliver's pieces are not alike and are counted one by one; past the budget the count
    // gives up, as a count past the cap does.
    if (++*visits > COUNT_VISITS) return cap;
    const double* c[3] = {p0, p1, p2};
    double mids[3][3];
    int mid[3];
    Geo geos[3];
    int geo[3];
    int splits = 0;
    for (int k = 0; k < 3; ++k) {
        const double* a = c[k];
        const double* b = c[(k + 1) % 3];
        if (ComparePositions(a, b) > 0) std::swap(a, b);
        geos[k] = {a, b, EdgeLength(a, b)};
        geo[k] = k;
        // Past the depth at which a double's halving stops shrinking an edge, a NaN or an
        // endless length is not split either.
        mid[k] = (geos[k].length > length && depth < 2200) ? 3 + k : -1;
        if (mid[k] >= 0) {
            Midpoint(a, b, mids[k]);
            ++splits;
        }
    }
    if (splits == 0) return 1;
    const double* point[6] = {p0, p1, p2, mids[0], mids[1], mids[2]};
    if (splits == 3) {
        // The four triangles are the face halved, so one is counted for all.
        const int64_t quarter = CountFace(p0, mids[0], mids[2], length, depth + 1, cap, visits);
        return quarter > cap / 4 ? cap : 4 * quarter;
    }
    int64_t total = 0;
    const int corners[3] = {0, 1, 2};
    CutFace(corners, mid, geo, geos, [&](int v0, int v1, int v2) {
        if (total < cap)
            total +=
                CountFace(point[v0], point[v1], point[v2], length, depth + 1, cap - total, visits);
    });
    return std::min(total, cap);
}

}  // namespace

RefineStatus RefineScene(Scene* scene, int coeff_count, const SplitTest& split,
                         RefineRound* round) {
    std::vector<NewMesh> meshes;
    try {
        Workspace w;
        CollectEdges(*scene, &w);
        const int count = DecideSplits(split, &w);
        if (round) {
            round->split_edges = count;
            round->parent_face.assign(static_cast<size_t>(scene->mesh_count), std::vector<int>());
            round->old_vertex_count.assign(static_cast<size_t>(scene->mesh_count), 0);
            for (int m = 0; m < scene->mesh_count; ++m) {
                round->old_vertex_count[m] = scene->meshes[m].vertex_count;
            }
        }
        if (count == 0) {
            if (round) {
                for (int m = 0; m < scene->mesh_count; ++m) {
                    std::vector<int>& parent = round->parent_face[m];
                    parent.resize(static_cast<size_t>(scene->meshes[m].face_count));
                    for (size_t f = 0; f < parent.size(); ++f) parent[f] = static_cast<int>(f);
                }
            }
            return REFINE_DONE;
        }
        meshes.resize(static_cast<size_t>(scene->mesh_count));
        int64_t triangles = 0;
        for (int m = 0; m < scene->mesh_count; ++m) {
            if (!PlanMesh(scene->meshes[m], m, &w, &meshes[m])) throw std::bad_alloc();
            triangles += meshes[m].face_count;
            if (triangles > INT_MAX) throw std::bad_alloc();
            if (!AllocateNewMesh(scene->meshes[m], coeff_count, &meshes[m])) throw std::bad_alloc();
        }
        for (int m = 0; m < scene->mesh_count; ++m) {
            BuildMesh(scene->meshes[m], m, w, &meshes[m], round ? &round->parent_face[m] : nullptr);
        }
        scene->triangle_count = static_cast<int>(triangles);
    } catch (const std::bad_alloc&) {
        for (NewMesh& n : meshes) n.Release();
        return REFINE_OUT_OF_MEMORY;
    }
    for (int m = 0; m < scene->mesh_count; ++m) {
        TakeNewMesh(meshes[m], &scene->meshes[m]);
    }
    // Each refined textured corner takes the texture's mean over its own part of its face.
    if (ColourTexturedCorners(scene, coeff_count) == -1) return REFINE_OUT_OF_MEMORY;
    return REFINE_DONE;
}

RefineStatus SubdivideUniform(Scene* scene, int coeff_count, double length) {
    RefineRound round;
    do {
        const RefineStatus status = RefineScene(
            scene, coeff_count,
            [length](const GeometricEdge& edge) { return edge.length > length; }, &round);
        if (status != REFINE_DONE) return status;
    } while (round.split_edges > 0);
    return REFINE_DONE;
}

int64_t CountUniformTriangles(const Scene& scene, double length, int64_t limit) {
    int64_t total = 0;
    int64_t visits = 0;
    for (int m = 0; m < scene.mesh_count; ++m) {
        const SceneMesh& mesh = scene.meshes[m];
        for (int f = 0; f < mesh.face_count && total <= limit; ++f) {
            const int* v = mesh.faces[f].vertices;
            total += CountFace(mesh.points[v[0]], mesh.points[v[1]], mesh.points[v[2]], length, 0,
                               limit + 1 - total, &visits);
        }
    }
    return total;
}

int64_t CountUsedVertices(const Scene& scene) {
    int64_t total = 0;
    std::vector<unsigned char> used;
    for (int m = 0; m < scene.mesh_count; ++m) {
        const SceneMesh& mesh = scene.meshes[m];
        used.assign(static_cast<size_t>(mesh.vertex_count), 0);
        for (int f = 0; f < mesh.face_count; ++f) {
            for (int v : mesh.faces[f].vertices) {
                if (!used[static_cast<size_t>(v)]) ++total;
                used[static_cast<size_t>(v)] = 1;
            }
        }
    }
    return total;
}

double UsedPointsDiagonal(const Scene& scene) {
    double lo[3] = {INFINITY, INFINITY, INFINITY};
    double hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    bool any = false;
    for (int m = 0; m < scene.mesh_count; ++m) {
        const SceneMesh& mesh = scene.meshes[m];
        for (int f = 0; f < mesh.face_count; ++f) {
            for (int v : mesh.faces[f].vertices) {
                for (int i = 0; i < 3; ++i) {
                    lo[i] = std::min(lo[i], mesh.points[v][i]);
                    hi[i] = std::max(hi[i], mesh.points[v][i]);
                }
                any = true;
            }
        }
    }
    if (!any) return 0.0;
    return EdgeLength(lo, hi);
}

void ReplaceRayTriangles(const Scene& scene) {
    FreeRayObjects();
    ResetRayTracer();
    for (int m = 0; m < scene.mesh_count; ++m) {
        const SceneMesh& mesh = scene.meshes[m];
        for (int f = 0; f < mesh.face_count; ++f) {
            const double* p0 = mesh.points[mesh.faces[f].vertices[0]];
            const double* p1 = mesh.points[mesh.faces[f].vertices[1]];
            const double* p2 = mesh.points[mesh.faces[f].vertices[2]];
            AddTriangle(p0[0], p0[1], p0[2], p1[0], p1[1], p1[2], p2[0], p2[1], p2[2]);
        }
    }
}

RefineStatus ReplaceMeshes(Scene* scene, const std::vector<RefinedMesh>& meshes, int coeff_count) {
    int64_t triangles = 0;
    for (int m = 0; m < scene->mesh_count; ++m) {
        const RefinedMesh& r = meshes[static_cast<size_t>(m)];
        NewMesh n;
        n.vertex_count = r.vertex_count;
        n.face_count = static_cast<int>(r.faces.size());
        SceneMesh shape{};
        double texcoords_wanted[1][2];
        ShRgb* interreflected_wanted[1];
        // AllocateNewMesh gives texture coordinates to a mesh whose shape has them, and
        // interreflected vectors likewise.
        if (r.has_texcoords) shape.texcoords = texcoords_wanted;
        if (scene->meshes[m].interreflected) shape.interreflected = interreflected_wanted;
        if (!AllocateNewMesh(shape, coeff_count, &n)) {
            n.Release();
            return REFINE_OUT_OF_MEMORY;
        }
        if (!r.faces.empty()) memcpy(n.faces, r.faces.data(), r.faces.size() * sizeof(SceneFace));
        if (r.vertex_count > 0) {
            memcpy(n.points, r.points.data(),
                   static_cast<size_t>(r.vertex_count) * sizeof *n.points);
            memcpy(n.normals, r.normals.data(),
                   static_cast<size_t>(r.vertex_count) * sizeof *n.normals);
            if (n.texcoords) {
                memcpy(n.texcoords, r.texcoords.data(),
                       static_cast<size_t>(r.vertex_count) * sizeof *n.texcoords);
            }
        }
        SceneMesh& mesh = scene->meshes[m];
        // The new mesh has vectors of its own for every vertex.
        for (int v = 0; v < mesh.vertex_count; ++v) {
            free(mesh.unshadowed[v]);
            free(mesh.shadowed[v]);
            if (mesh.interreflected) free(mesh.interreflected[v]);
        }
        TakeNewMesh(n, &mesh);
        triangles += n.face_count;
    }
    scene->triangle_count = static_cast<int>(triangles);
    if (ColourTexturedCorners(scene, coeff_count) == -1) return REFINE_OUT_OF_MEMORY;
    return REFINE_DONE;
}
