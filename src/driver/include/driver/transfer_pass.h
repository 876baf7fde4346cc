// driver/transfer_pass.h: the unshadowed, shadowed and interreflected transfer passes over
// every face corner, each reading its cache file or computing and writing it.
#pragma once
#include <string>
#include <vector>

#include "common/sh_rgb.h"
#include "driver/shard_part.h"
#include "scene/scene.h"
#include "sh/samples.h"

// The interreflected pass adds bounced light to the shadowed vectors, so it runs after the
// shadowed pass, before the ray tracer is released, into the vectors that
// AllocateInterreflected gave the scene.
// The glossy pass (-gt) comes after the diffuse ones, also before the ray tracer's release.
enum TransferPassKind { PASS_UNSHADOWED, PASS_SHADOWED, PASS_INTERREFLECTED, PASS_GLOSSY };

// The glossy transfer of every vertex record, mesh by mesh and vertex by vertex: the upper
// triangle of its matrix (GlossyMatrixSize doubles, sh/glossy.h); a record no face uses keeps
// a zero matrix.
struct GlossyMatrices {
    std::vector<double> values;  // empty until the memory is given
    bool filled = false;         // every matrix is there
};

// Everything a pass reads besides the cache file.
struct TransferPassInput {
    Scene* scene;  // its vertices' vectors of the pass are filled
    const SphericalSample* samples;
    int sample_count;
    int bands;
    int coeff_count;         // bands x bands
    int threads;             // of the computation; 0: one per core
    int bounces;             // of the interreflected pass, 1 or more; unused by the others
    bool no_cache;           // compute even when a cache file fits
    // false: the unshadowed or shadowed pass neither reads nor saves a cache file, for a mesh
    // that is refined further before its caches are written.
    bool use_cache_file = true;
    std::string scene_file;  // the path the cache file names derive from, as typed
    std::string cache_variant;  // "" or what the names add, e.g. "upz" (see CacheFileName)
    int samples_per_axis = 0;   // recorded in shard parts
    char up_axis = 0;           // the axis up in the scene as read, 'y' or 'z'; recorded in parts
    // A shard run computes only slice shard_index (from 1) of shard_count and saves it as a
    // part file beside the cache instead of the cache; shard_count 0: a whole pass.
    int shard_index = 0;
    int shard_count = 0;
    SceneStamp* scene_stamp = nullptr;  // the scene file's size and CRC, kept between the passes
    // With -gt. The shadowed pass, when it computes, sums the matrices from its own rays into
    // values (when given memory) and marks them filled; in a shard run it saves the glossy part
    // of its slice as well. The glossy pass fills and saves them otherwise.
    GlossyMatrices* glossy = nullptr;
    // When set, 3 x triangle_count x coeff_count coefficients that receive every corner's
    // vector in record order (mesh, face, corner): a vertex keeps only its last corner's.
    ShRgb* corner_vectors = nullptr;
};

// Prints the pass's messages and progress, fills every used vertex's vector of this pass (in a
// shard run, those of its slice's pairs that are their vertex's last). A whole pass reads a
// fitting cache, else (the unshadowed and shadowed passes) assembles it from shard parts when
// all are there (unless no_cache), else computes it. Returns 0: a cache that cannot be read or
// saved is reported and the pass computes instead. The interreflected pass returns -1, having
// said so, when its memory cannot be had, and so does the glossy pass, which fills
// input.glossy's matrices (from its cache, from the shadowed pass, from shard parts, or
// computed); a shard run whose part cannot be made returns the status the run ends with.
int ProcessTransferPass(TransferPassKind kind, const TransferPassInput& input);

// Whether the glossy pass of this input would read its cache file (never with no_cache): the
// shadowed pass then need not sum the matrices. Prints nothing.
bool GlossyCacheFits(const TransferPassInput& input);

// ProcessTransferPass over the process-wide scene, samples and settings; ends the process with
// the status the pass returns when it fails.
void RunTransferPass(TransferPassKind kind);
