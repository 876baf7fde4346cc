// driver/main.cpp: the program's entry point.
#include "driver/pipeline.h"
#include "driver/settings.h"
#include "viewer/viewer.h"

int main(int argc, char** argv) {
    int status = RunPrecomputation(argc, argv);
    if (status != 0) return status;
    ViewerInput input;
    input.scene = &scene;
    input.light_vector = light_vector;
    input.coeff_count = settings.coeff_count;
    input.width = settings.width;
    input.height = settings.height;
    input.direct_mode = settings.direct_mode;
    input.verbose = settings.verbose;
    input.quit = CleanUpAndExit;
    StartViewer(argc, argv, input);
    return 0;
}
