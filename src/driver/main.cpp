// driver/main.cpp: the program's entry point.
#include "driver/pipeline.h"
#if VELUCAST_HAS_VIEWER
#include "driver/settings.h"
#include "viewer/viewer.h"
#else
#include <cstdio>
#endif

int main(int argc, char** argv) {
    int status = RunPrecomputation(argc, argv);
    if (status != 0) return status;
#if VELUCAST_HAS_VIEWER
    ViewerInput input;
    input.scene = &scene;
    input.light_vector = light_vector;
    input.coeff_count = settings.coeff_count;
    input.width = settings.width;
    input.height = settings.height;
    input.direct_mode = settings.direct_mode;
    input.verbose = settings.verbose;
    input.interreflected = settings.bounces > 0;
    input.quit = CleanUpAndExit;
    StartViewer(argc, argv, input);
    return 0;
#else
    // The caches are written by now, so the run was not wasted; say how to skip this ending.
    printf(" This build has no viewer; run it with -nd.\n");
    return 1;
#endif
}
