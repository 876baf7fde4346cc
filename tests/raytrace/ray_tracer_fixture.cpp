// tests/raytrace/ray_tracer_fixture.cpp: helpers for the ray tracer's out-of-memory paths.
#include "ray_tracer_fixture.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

void ExhaustHeap() {
    long pages = 0;
    FILE* statm = fopen("/proc/self/statm", "r");
    if (statm) {
        if (fscanf(statm, "%ld", &pages) != 1) pages = 0;
        fclose(statm);
    }
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    setrlimit(RLIMIT_AS, &limit);
    // Kept in a chain so that the compiler cannot drop the allocations.
    static void* volatile taken = nullptr;
    for (size_t block = size_t(1) << 20; block >= 16; block /= 2) {
        while (void** p = static_cast<void**>(malloc(block))) {
            *p = taken;
            taken = p;
        }
    }
}

bool SanitizerBuild() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}
