// raytrace/fatal_error.cpp: the ray tracer's fatal-error reporter.
#include "fatal_error.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <thread>

#include "raytrace/raytrace.h"

void RayFatalError(FILE* stream, const char* format, ...) {
    // exit must run once: two walks may run out of memory at the same moment.
    static std::atomic<bool> reported(false);
    if (!reported.exchange(true)) {
        va_list args;
        va_start(args, format);
        vfprintf(stream, format, args);
        va_end(args);
        fflush(stream);
        exit(RAY_FATAL_STATUS);
    }
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

void RayOutOfMemory() { RayFatalError(stderr, "\n\n NIMBEX is out of memory...\n"); }
