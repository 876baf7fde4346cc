// driver/transfer_pass.h: the unshadowed and shadowed transfer passes over every face corner,
// each reading its cache file or computing and writing it.
#pragma once
#include <string>

#include "scene/scene.h"
#include "sh/samples.h"

enum TransferPassKind { PASS_UNSHADOWED, PASS_SHADOWED };

// Everything a pass reads besides the cache file.
struct TransferPassInput {
    Scene* scene;  // its vertices' vectors of the pass are filled
    const SphericalSample* samples;
    int sample_count;
    int bands;
    int coeff_count;         // bands x bands
    int threads;             // of the computation; 0: one per core
    bool no_cache;           // compute even when a cache file fits
    std::string scene_file;  // the path the cache file names derive from, as typed
};

// Prints the pass's messages and progress, fills every used vertex's vector of this pass.
// Returns 0: a cache that cannot be read or saved is reported and the pass computes instead.
int ProcessTransferPass(TransferPassKind kind, const TransferPassInput& input);

// ProcessTransferPass over the process-wide scene, samples and settings.
void RunTransferPass(TransferPassKind kind);
