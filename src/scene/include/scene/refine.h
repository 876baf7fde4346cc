// scene/refine.h: splitting a scene's triangles at the midpoints of chosen edges, so that the
// per-vertex transfer can be finer than the mesh the file brings.
//
// A round works on geometric edges: two faces share an edge when its two end points are
// bit-identical positions, whatever mesh, material or normal seam lies between them, so a split
// edge is split in every face along it and no new T-junction appears. A split point is made from
// the edge's ends in one canonical order (the lexicographically smaller position first), so every
// face along the edge gets the same bits. Within a mesh the faces that share the edge's two end
// vertices by index share one split vertex; other faces along the same positions (a seam) get a
// split vertex of their own at the same place, with the mean of their own ends' normals.
//
// Faces keep their material and face normal; the refined faces of face k come before those of
// face k + 1, and new vertices follow the mesh's own, in the order the faces first use them.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "scene/scene.h"

// One mesh's use of a geometric edge: the vertex at the edge's canonical first end and the one at
// its second.
struct EdgeUse {
    int mesh;
    int vertex_a;
    int vertex_b;
};

// A geometric edge of the scene: its ends in canonical order, its length from a to b, and every
// mesh's distinct pair of vertices along it (in the order the faces first meet them).
struct GeometricEdge {
    const double* a;
    const double* b;
    double length;
    const EdgeUse* uses;
    int use_count;
};

// Whether a round splits the edge.
typedef std::function<bool(const GeometricEdge& edge)> SplitTest;

// What a round changed, for callers that carry values of the old faces and vertices over.
struct RefineRound {
    int split_edges = 0;  // geometric edges split
    // Per mesh: each face's original face, and the vertex count before the round (vertices from
    // there on are new).
    std::vector<std::vector<int>> parent_face;
    std::vector<int> old_vertex_count;
};

enum RefineStatus { REFINE_DONE = 1, REFINE_OUT_OF_MEMORY = -1 };

// One round: splits at its midpoint every geometric edge that split accepts and cuts the faces
// along them. A face with one split edge becomes two triangles (the midpoint joined to the
// opposite corner), with three split edges four (the corner triangles and the middle one), with
// two split edges three (the corner triangle at the corner both share, and the rest cut by a
// diagonal from the midpoint of the longer one, ties broken by the canonical order). New vertices
// get coeff_count-long zero vectors (interreflected ones only in a mesh that has them); the old
// ones keep theirs. On REFINE_OUT_OF_MEMORY the scene
// is as it was. round may be null.
RefineStatus RefineScene(Scene* scene, int coeff_count, const SplitTest& split, RefineRound* round);

// Rounds that split every edge longer than length until none is. REFINE_OUT_OF_MEMORY leaves a
// scene that may be partly refined but is whole.
RefineStatus SubdivideUniform(Scene* scene, int coeff_count, double length);

// How many triangles SubdivideUniform would make, counted face by face without building them
// (each face's refinement depends on its own edges only; the four pieces of a face split on all
// sides are the face halved, so one is counted for all). Counting stops once the total passes
// limit, or after some two hundred million pieces of slivers, the total then being limit + 1.
int64_t CountUniformTriangles(const Scene& scene, double length, int64_t limit);

// The vertices that faces use, over every mesh.
int64_t CountUsedVertices(const Scene& scene);

// The diagonal of the box around every point that a face uses; 0 when there is none.
double UsedPointsDiagonal(const Scene& scene);

// Hands every face's triangle to the ray tracer again, in mesh and face order, after a reset, so
// that the next tree is built from the scene as it stands.
void ReplaceRayTriangles(const Scene& scene);

// A mesh's refined geometry as a file records it.
struct RefinedMesh {
    int vertex_count = 0;
    std::vector<double> points;   // 3 per vertex
    std::vector<double> normals;  // 3 per vertex
    bool has_texcoords = false;
    std::vector<double> texcoords;  // with them, 2 per vertex
    std::vector<SceneFace> faces;
};

// Gives each mesh the refined geometry (one entry per mesh, indices checked by the caller) and
// new zero vectors for every vertex; textured corners take their colours from the texture
// coordinates, as after a round. On REFINE_OUT_OF_MEMORY the scene may be partly replaced but
// is whole.
RefineStatus ReplaceMeshes(Scene* scene, const std::vector<RefinedMesh>& meshes, int coeff_count);
