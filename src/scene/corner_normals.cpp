// scene/corner_normals.cpp: per-corner smoothed normals, free of lib3ds 1.3's 128-face limit.
#include "corner_normals.h"

#include <cmath>
#include <cstdlib>

namespace {

// One use of a vertex by a face corner; the uses of a vertex form a list, newest first, as
// lib3ds builds it (so faces are summed from the last to the first).
struct CornerUse {
    CornerUse* next;
    int corner;  // 3 * face + corner
};

// The float arithmetic below is written out as lib3ds's vector routines do it, in the same
// order and precision, so that the sums round alike.
float Dot(const float* a, const float* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

void Normalise(float* c) {
    const float l = static_cast<float>(sqrt(static_cast<double>(c[0] * c[0] + c[1] * c[1] + c[2] * c[2])));
    if (fabs(static_cast<double>(l)) < 1e-8) {
        // A zero sum (faces of one group facing opposite ways) becomes the largest axis.
        if (c[0] >= c[1] && c[0] >= c[2]) {
            c[0] = 1.0f;
            c[1] = c[2] = 0.0f;
        } else if (c[1] >= c[2]) {
            c[1] = 1.0f;
            c[0] = c[2] = 0.0f;
        } else {
            c[2] = 1.0f;
            c[0] = c[1] = 0.0f;
        }
    } else {
        const float m = 1.0f / l;
        c[0] *= m;
        c[1] *= m;
        c[2] *= m;
    }
}

// Two face normals closer than this in direction are one normal: a flat region split into
// many triangles must not outweigh a single face of another orientation.
const double SAME_NORMAL = 1e-5;

}  // namespace

int CalculateCornerNormals(const Lib3dsMesh* mesh, Lib3dsVector* normals) {
    const int face_count = static_cast<int>(mesh->faces);
    const int corner_count = 3 * face_count;
    if (face_count == 0) return 0;

    CornerUse** uses_of = static_cast<CornerUse**>(calloc(mesh->points, sizeof(CornerUse*)));
    CornerUse* uses = static_cast<CornerUse*>(calloc(static_cast<size_t>(corner_count), sizeof(CornerUse)));
    // The distinct normals summed for one corner; a vertex has at most corner_count uses.
    const float** summed = static_cast<const float**>(calloc(static_cast<size_t>(corner_count), sizeof(float*)));
    char* done = static_cast<char*>(calloc(static_cast<size_t>(corner_count), 1));
    if ((mesh->points > 0 && !uses_of) || !uses || !summed || !done) {
        free(uses_of);
        free(uses);
        free(summed);
        free(done);
        return -1;
    }

    for (int k = 0; k < corner_count; ++k) {
        const int v = mesh->faceL[k / 3].points[k % 3];
        uses[k].corner = k;
        uses[k].next = uses_of[v];
        uses_of[v] = &uses[k];
    }

    for (int k = 0; k < corner_count; ++k) {
        const Lib3dsFace* face = &mesh->faceL[k / 3];
        float* n = normals[k];
        if (!face->smoothing) {
            n[0] = face->normal[0];
            n[1] = face->normal[1];
            n[2] = face->normal[2];
            Normalise(n);
            done[k] = 1;
            continue;
        }
        const CornerUse* first = uses_of[face->points[k % 3]];
        // The result depends only on the vertex and the smoothing groups, so a corner of the
        // same vertex and groups already worked out gives it: the many corners at a cone's tip
        // cost one sum.
        const CornerUse* same = nullptr;
        for (const CornerUse* p = first; p && !same; p = p->next) {
            if (done[p->corner] && mesh->faceL[p->corner / 3].smoothing == face->smoothing) same = p;
        }
        if (same) {
            n[0] = normals[same->corner][0];
            n[1] = normals[same->corner][1];
            n[2] = normals[same->corner][2];
            done[k] = 1;
            continue;
        }
        n[0] = n[1] = n[2] = 0.0f;
        int summed_count = 0;
        for (const CornerUse* p = first; p; p = p->next) {
            const Lib3dsFace* other = &mesh->faceL[p->corner / 3];
            if (!(face->smoothing & other->smoothing)) continue;
            bool found = false;
            for (int l = 0; l < summed_count && !found; ++l) {
                found = fabs(static_cast<double>(Dot(summed[l], other->normal)) - 1.0) < SAME_NORMAL;
            }
            if (found) continue;
            n[0] = n[0] + other->normal[0];
            n[1] = n[1] + other->normal[1];
            n[2] = n[2] + other->normal[2];
            summed[summed_count++] = other->normal;
        }
        Normalise(n);
        done[k] = 1;
    }

    free(uses_of);
    free(uses);
    free(summed);
    free(done);
    return 0;
}
