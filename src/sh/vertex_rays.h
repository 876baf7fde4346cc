// sh/vertex_rays.h: a vertex's sample rays, cast together. Internal to the sh library.
#pragma once
#include <cstddef>
#include <new>
#include <vector>

#include "raytrace/raytrace.h"
#include "sh/samples.h"

namespace {

// The rays of one vertex: the directions of its samples above the tangent plane, which samples
// they are, their cosines with the normal, and, once cast, whether anything is in their way.
// A thread keeps one for its later vertices.
struct VertexRays {
    std::vector<double> directions;
    std::vector<int> samples;
    std::vector<double> cosines;
    std::vector<unsigned char> blocked;
    size_t count = 0;

    // Takes the samples above the plane whose normal is given, in sample order, and asks for
    // each ray from position whether a triangle lies in its way below the limit. False, with
    // nothing cast, when the room for them cannot be had.
    bool Cast(const double position[3], const double normal[3], const SphericalSample* samples_in,
              int sample_count, double limit) {
        const size_t n = sample_count > 0 ? static_cast<size_t>(sample_count) : 0;
        count = 0;
        try {
            if (blocked.size() < n) {
                directions.resize(3 * n);
                samples.resize(n);
                cosines.resize(n);
                blocked.resize(n);
            }
        } catch (const std::bad_alloc&) {
            return false;
        }
        for (int s = 0; s < sample_count; ++s) {
            const double* d = samples_in[s].direction;
            const double cosine = normal[0] * d[0] + normal[1] * d[1] + normal[2] * d[2];
            // Below the tangent plane the sample counts for nothing, so no ray is needed.
            if (!(cosine > 0.0)) continue;
            double* to = &directions[3 * count];
            to[0] = d[0];
            to[1] = d[1];
            to[2] = d[2];
            samples[count] = s;
            cosines[count] = cosine;
            ++count;
        }
        QueryRaysFrom(position, directions.data(), static_cast<int>(count), limit, blocked.data());
        return true;
    }
};

}  // namespace
