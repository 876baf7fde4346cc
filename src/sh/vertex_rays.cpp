// sh/vertex_rays.cpp: a vertex's shadow rays, cast together through the ray tracer.
#include "sh/vertex_rays.h"

#include <cmath>
#include <cstring>
#include <new>

#include "raytrace/raytrace.h"

namespace {

// Shadow rays look for any triangle in front of the vertex; the scene is far smaller than this.
const double SHADOW_RAY_LIMIT = 1e10;

// The same samples come again for every vertex: what the ray tracer needs of their directions
// is worked out once per thread, by sample number, and again only where an entry holds another
// direction (another set of samples).
thread_local std::vector<RayDirection> prepared_directions;

bool SameDirection(const double a[3], const double b[3]) {
    return memcmp(a, b, 3 * sizeof(double)) == 0;
}

}  // namespace

void VertexRays::Cast(const double position[3], const double normal[3],
                      const SphericalSample* samples, int sample_count) {
    for (int a = 0; a < 3; ++a) {
        position_[a] = position[a];
        normal_[a] = normal[a];
    }
    samples_ = samples;
    sample_count_ = sample_count > 0 ? sample_count : 0;
    count_ = 0;
    cast_ = false;
    const size_t n = static_cast<size_t>(sample_count_);
    try {
        if (blocked_.size() < n) {
            sample_of_.resize(n);
            cosines_.resize(n);
            blocked_.resize(n);
        }
        if (prepared_directions.size() < n) {
            // No sample's direction is a NaN, so each new entry is prepared on its first use.
            RayDirection unset;
            for (int a = 0; a < 3; ++a) unset.dir[a] = std::nan("");
            prepared_directions.resize(n, unset);
        }
    } catch (const std::bad_alloc&) {
        return;
    }
    for (int s = 0; s < sample_count_; ++s) {
        const double* d = samples[s].direction;
        const double cosine = CosineWith(d);
        // Below the tangent plane the sample counts for nothing, so no ray is needed.
        if (!(cosine > 0.0)) continue;
        RayDirection& prepared = prepared_directions[static_cast<size_t>(s)];
        if (!SameDirection(prepared.dir, d)) PrepareRayDirection(d, &prepared);
        sample_of_[count_] = s;
        cosines_[count_] = cosine;
        ++count_;
    }
    // The rays leave from the vertex itself: the triangles around it are never hit because the
    // triangle test ignores hits nearer than RAY_MIN_DISTANCE.
    QueryRaysAlong(position_, prepared_directions.data(), sample_of_.data(),
                   static_cast<int>(count_), SHADOW_RAY_LIMIT, blocked_.data());
    cast_ = true;
}

void VertexRays::NoteOpen(uint64_t* open_samples) const {
    memset(open_samples, 0, OpenSampleWords(sample_count_) * sizeof(uint64_t));
    ForEachOpen([this, open_samples](const SphericalSample& sample, double) {
        const size_t s = static_cast<size_t>(&sample - samples_);
        open_samples[s / 64] |= uint64_t(1) << (s % 64);
    });
}

size_t VertexRays::GatherOpen(double* cosines, const double** sh_values) const {
    size_t n = 0;
    if (!cast_) {
        ForEachOpen([&n, cosines, sh_values](const SphericalSample& sample, double cosine) {
            cosines[n] = cosine;
            sh_values[n] = sample.sh_values;
            ++n;
        });
        return n;
    }
    // Every ray is written and only the open ones are kept: whether a ray is open is as good as
    // random, and a branch on it would be mispredicted half the time.
    for (size_t r = 0; r < count_; ++r) {
        cosines[n] = cosines_[r];
        sh_values[n] = samples_[sample_of_[r]].sh_values;
        n += blocked_[r] ? 0 : 1;
    }
    return n;
}

bool VertexRays::BlockedAlone(int s) const {
    Ray ray;
    for (int a = 0; a < 3; ++a) {
        ray.origin[a] = position_[a];
        ray.dir[a] = samples_[s].direction[a];
    }
    return QueryRay(&ray, SHADOW_RAY_LIMIT, nullptr) != 0;
}
