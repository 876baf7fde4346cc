// common/thread_count.h: what a thread count given on the command line comes to.
#pragma once
#include <thread>

// threads as given, or one per core for 0 (one when the cores cannot be counted).
inline int ThreadCount(int threads) {
    if (threads > 0) return threads;
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? static_cast<int>(cores) : 1;
}
