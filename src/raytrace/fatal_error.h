// raytrace/fatal_error.h: the ray tracer's one way of ending the process, for the errors it
// cannot go on from (no memory for the tree, the queue or a walk's stack; a broken list).
// Only the ray tracer's own files include it.
#pragma once
#include <cstdio>

// Prints the formatted message on the stream and ends the process with RAY_FATAL_STATUS.
// Threads that fail together print one message: the first reports, the others wait for the end.
[[noreturn]] void RayFatalError(FILE* stream, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// "\n\n NIMBEX is out of memory...\n" on the standard error stream.
[[noreturn]] void RayOutOfMemory();
