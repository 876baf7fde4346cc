// driver/main.cpp: the program's entry point.
#include "driver/pipeline.h"
#include "viewer/viewer.h"

int main(int argc, char** argv) {
    int status = RunPrecomputation(argc, argv);
    if (status != 0) return status;
    StartViewer(argc, argv);
}
