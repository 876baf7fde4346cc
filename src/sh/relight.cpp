// sh/relight.cpp: the relit colours of many vertices, split over threads.
#include "sh/relight.h"

#include <system_error>
#include <thread>
#include <vector>

#include "common/thread_count.h"
#include "sh/projection.h"

namespace {

// Below this many vertices a thread costs more to start than it saves.
const int VERTICES_PER_THREAD = 4096;

void RelightRange(const ShRgb* light, const ShRgb* const* transfers, int first, int end,
                  int coeff_count, double scale, float* colours) {
    for (int v = first; v < end; ++v) {
        const ShRgb c = ShDot(light, transfers[v], coeff_count, scale);
        colours[3 * static_cast<size_t>(v)] = static_cast<float>(c.r);
        colours[3 * static_cast<size_t>(v) + 1] = static_cast<float>(c.g);
        colours[3 * static_cast<size_t>(v) + 2] = static_cast<float>(c.b);
    }
}

}  // namespace

void RelightVertices(const ShRgb* light, const ShRgb* const* transfers, int count, int coeff_count,
                     double scale, float* colours, int threads) {
    int parts = ThreadCount(threads);
    if (parts > count / VERTICES_PER_THREAD) parts = count / VERTICES_PER_THREAD;
    if (parts < 1) parts = 1;
    std::vector<std::thread> helpers;
    int first = 0;
    for (int k = 0; k < parts; ++k) {
        const int end = static_cast<int>(static_cast<long long>(count) * (k + 1) / parts);
        if (k < parts - 1) {
            try {
                helpers.emplace_back(RelightRange, light, transfers, first, end, coeff_count, scale,
                                     colours);
                first = end;
                continue;
            } catch (const std::system_error&) {
                // No thread to be had: this one does the rest.
            }
        }
        RelightRange(light, transfers, first, count, coeff_count, scale, colours);
        break;
    }
    for (std::thread& t : helpers) t.join();
}
