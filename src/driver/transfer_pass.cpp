// driver/transfer_pass.cpp: the unshadowed and shadowed transfer passes over every face corner.
#include "driver/transfer_pass.h"

#include <cstdio>
#include <cstring>

#include "driver/cache.h"
#include "driver/pipeline.h"
#include "driver/settings.h"
#include "sh/projection.h"

namespace {

typedef void (*TransferProjection)(const double position[3], const double normal[3],
                                   const double colour[3], const SphericalSample* samples,
                                   ShRgb* out, int sample_count, int coeff_count);

}  // namespace

void RunTransferPass(TransferPassKind kind) {
    const bool shadowed = kind == PASS_SHADOWED;
    const char* name = shadowed ? "shadowed" : "unshadowed";
    const TransferProjection project =
        shadowed ? ProjectShadowedTransfer : ProjectUnshadowedTransfer;
    const int coeff_count = settings.coeff_count;

    printf("\n SH projecting diffuse %s transfer function...\n", name);
    printf(" Calculating %d bands (%d coefficients)...\n", settings.bands, coeff_count);

    TransferCache cache;
    OpenTransferCache(&cache,
                      CacheFileName(settings.scene_file, settings.bands,
                                    shadowed ? ".dsshc" : ".dushc"),
                      CacheFileSize(scene, coeff_count), coeff_count, settings.no_cache != 0);

    bool line_open = false;
    for (int m = 0; m < scene.mesh_count; ++m) {
        SceneMesh& mesh = scene.meshes[m];
        ShRgb** vectors = shadowed ? mesh.shadowed : mesh.unshadowed;
        for (int f = 0; f < mesh.face_count; ++f) {
            const SceneFace& face = mesh.faces[f];
            const SceneMaterial& material =
                face.material == -1 ? scene.default_material : scene.materials[face.material];
            if (cache.mode == CACHE_READ) {
                printf("\r Reading SH Coeffs for mesh #%d of %d\t\t", m + 1, scene.mesh_count);
            } else {
                printf("\r Mesh #%d of %d - face #%d of %d\t\t", m + 1, scene.mesh_count, f + 1,
                       mesh.face_count);
            }
            // The console is line-buffered, and these lines never end until the pass does.
            fflush(stdout);
            line_open = true;
            for (int c = 0; c < 3; ++c) {
                // The import has checked every corner's index against its mesh.
                const int v = face.vertices[c];
                ShRgb* transfer = vectors[v];
                if (cache.mode == CACHE_READ && ReadCacheRecord(&cache, transfer)) continue;
                memset(transfer, 0, sizeof(ShRgb) * static_cast<size_t>(coeff_count));
                project(mesh.points[v], mesh.normals[v], material.diffuse, spherical_samples,
                        transfer, settings.sample_count, coeff_count);
                WriteCacheRecord(&cache, transfer);
            }
        }
    }
    CloseTransferCache(&cache, line_open);

    printf("\n SH projecting diffuse %s transfer function done.\n\n", name);
}
