// driver/adaptive.h: adaptive refinement, which splits the edges across which a vertex's
// occlusion changes too much, round by round, computing the transfer of the new vertices only.
#pragma once
#include <string>
#include <vector>

#include "common/sh_rgb.h"
#include "driver/refinement_file.h"
#include "driver/transfer_pass.h"

struct AdaptiveInput {
    // The unshadowed and shadowed passes' input over the scene as it stands; its scene is
    // refined. Its cache_variant is the refined run's.
    TransferPassInput pass;
    RefinementOptions options;  // min_edge: the length in use, given or the default
    StampedHeader stamp;        // the refinement file's, for this scene file and run
    bool stamped = false;       // false: the scene file could not be read, no file is kept
    bool keep_corners = false;  // hand every corner's vectors back (for an export)
};

struct AdaptiveResult {
    // The rounds ran and the two passes' caches were written for the final mesh: the passes
    // need not run, and every later pass must be computed again.
    bool computed = false;
    // When computed with keep_corners: every face corner's unshadowed and shadowed vector, in
    // record order (empty when they did not fit in memory).
    std::vector<ShRgb> corners[2];
    // Seconds spent refining (finding and splitting the edges, rebuilding the trees, carrying
    // the vectors over), apart from computing transfer, for the benchmark.
    double refine_seconds = 0.0;
};

// `<scene file><variant>_<bands>.dref`.
std::string RefinementFileName(const TransferPassInput& pass);

// Reads the refinement file when it fits (unless no_cache) and gives the scene its meshes, or
// runs the unshadowed and shadowed passes on the scene as it stands and then the rounds, and
// saves the refinement and both caches. The ray tracer's trees are the final mesh's either way.
// Returns 0, or the status the run ends with after saying why (1 when the refined scene does
// not fit in memory).
int RunAdaptiveRefinement(const AdaptiveInput& input, AdaptiveResult* result);
