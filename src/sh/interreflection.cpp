// sh/interreflection.cpp: the hits of a vertex's sample rays, and one bounce of light summed
// over them.
#include "sh/interreflection.h"

#include <cstddef>
#include <new>

#include "common/math_constants.h"
#include "raytrace/nearest_hit.h"
#include "sample_sums.h"
#include "sh/vertex_rays.h"

namespace {

// As for shadow rays: any surface in front of the vertex counts.
const double BOUNCE_RAY_LIMIT = 1e10;

// A plain dot product: nothing is normalised here, so a normal of length 2 would double every
// bounce summed through it.
double Cosine(const double normal[3], const double direction[3]) {
    return normal[0] * direction[0] + normal[1] * direction[1] + normal[2] * direction[2];
}

// AddBounceLoop picks the colour factor by j % 3, so padding inside ShRgb would put the channels
// out of step.
static_assert(sizeof(ShRgb) == 3 * sizeof(double), "a vector is read as its doubles side by side");

typedef void (*AddBounceRoutine)(double*, const double*, const double*, const double*, double,
                                 double, double, const double*, size_t);

// Gives the always-inline loop an address that can stand beside AddBounceAvx in a function
// pointer.
void AddBounceBase(double* out, const double* a, const double* b, const double* c, double kr,
                   double kg, double kb, const double* w, size_t n) {
    AddBounceLoop(out, a, b, c, kr, kg, kb, w, n);
}

// Both tests are needed: the macro says the AVX routine is built in, the processor check that its
// instructions can run here.
AddBounceRoutine ChooseAddBounce() {
#if defined(VELUCAST_AVX_SUMS)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx")) return AddBounceAvx;
#endif
    return AddBounceBase;
}

AddBounceRoutine AddBounce() {
    // Chosen on the first call; the language makes this initialisation safe when several threads
    // arrive together.
    static const AddBounceRoutine chosen = ChooseAddBounce();
    return chosen;
}

}  // namespace

// Works in three steps: pack the rays that need casting, cast them in one query, then go through
// the answers in the same order, which keeps hits in sample order.
int FindFrontHits(const double position[3], const double normal[3], const SphericalSample* samples,
                  int sample_count, std::vector<SampleHit>* hits, unsigned char* open,
                  const uint64_t* known_open) {
    // The rays to cast, cast together: those above the tangent plane (below it the sample
    // counts for nothing) that the shadowed pass did not find open (a ray meets a triangle
    // exactly when the shadow ray along it is blocked).
    static thread_local std::vector<double> directions;
    // Maps a packed ray back to its sample: if only samples 0, 2 and 5 need casting, they become
    // rays 0, 1 and 2, and sample_of[1] is 2.
    static thread_local std::vector<int> sample_of;
    static thread_local std::vector<RayHit> found;
    static thread_local std::vector<unsigned char> met;
    static thread_local std::vector<double> weights;
    const size_t most = static_cast<size_t>(sample_count > 0 ? sample_count : 0);
    try {
        if (sample_of.size() < most) {
            directions.resize(3 * most);
            sample_of.resize(most);
            found.resize(most);
            met.resize(most);
            weights.resize(3 * most);
        }
    } catch (const std::bad_alloc&) {
        return -1;
    }
    size_t count = 0;
    for (int s = 0; s < sample_count; ++s) {
        const double* d = samples[s].direction;
        // Starts as not open, so samples below the plane and blocked rays need no further write.
        if (open) open[s] = 0;
        // Written as a negation so that a NaN cosine is skipped along with zero and negative ones.
        if (!(Cosine(normal, d) > 0.0)) continue;
        if (known_open && SampleIsOpen(known_open, s)) {
            if (open) open[s] = 1;
            continue;
        }
        double* to = &directions[3 * count];
        to[0] = d[0];
        to[1] = d[1];
        to[2] = d[2];
        sample_of[count++] = s;
    }
    QueryNearestHitsFrom(position, directions.data(), static_cast<int>(count), BOUNCE_RAY_LIMIT,
                         found.data(), met.data(), weights.data());
    for (size_t r = 0; r < count; ++r) {
        const int s = sample_of[r];
        if (!met[r]) {
            if (open) open[s] = 1;
            continue;
        }
        // A back-facing first hit still blocks the ray, so open[s] stays 0 though no hit is
        // recorded.
        if (!HitsFrontSide(found[r].triangle, samples[s].direction)) continue;
        try {
            const double* w = &weights[3 * r];
            hits->push_back(SampleHit{s, found[r].triangle, {w[0], w[1], w[2]}});
        } catch (const std::bad_alloc&) {
            // Stopping here leaves open unfinished too: later rays that met nothing still read 0.
            return -1;
        }
    }
    return 0;
}

void RestoreHits(const double position[3], const SphericalSample* samples, const KeptHit* kept,
                 size_t count, SampleHit* hits) {
    Ray ray;
    for (int a = 0; a < 3; ++a) ray.origin[a] = position[a];
    for (size_t h = 0; h < count; ++h) {
        const double* d = samples[kept[h].sample].direction;
        for (int a = 0; a < 3; ++a) ray.dir[a] = d[a];
        hits[h].sample = kept[h].sample;
        hits[h].triangle = kept[h].triangle;
        // The ray has the same origin and direction as the one FindFrontHits cast, which is what
        // lets the weights be recomputed instead of stored.
        HitWeights(&ray, kept[h].triangle, hits[h].weights);
    }
}

// The hits carry their weights, so the position is not needed again.
void ProjectBounce(const double* /* position */, const double normal[3], const double colour[3],
                   const SphericalSample* samples, int sample_count, const SampleHit* hits,
                   int hit_count, const int* corner_vertices, const ShRgb* previous, ShRgb* out,
                   int coeff_count) {
    const size_t n = static_cast<size_t>(coeff_count);
    const double k[3] = {colour[0] * INV_PI, colour[1] * INV_PI, colour[2] * INV_PI};
    // Fetched once, outside the loop over the hits.
    const AddBounceRoutine add = AddBounce();
    for (int h = 0; h < hit_count; ++h) {
        const SphericalSample& sample = samples[hits[h].sample];
        const int triangle = hits[h].triangle;
        // Positive only if normal is the one the hits were found with, since FindFrontHits dropped
        // the other samples.
        const double cosine = Cosine(normal, sample.direction);
        const double* w = hits[h].weights;
        // Widened before multiplying: vertex 10,000,000 with 225 coefficients starts at element
        // 2,250,000,000, beyond a 32-bit int.
        const ShRgb* a =
            previous + static_cast<size_t>(corner_vertices[3 * static_cast<size_t>(triangle)]) * n;
        const ShRgb* b =
            previous +
            static_cast<size_t>(corner_vertices[3 * static_cast<size_t>(triangle) + 1]) * n;
        const ShRgb* c =
            previous +
            static_cast<size_t>(corner_vertices[3 * static_cast<size_t>(triangle) + 2]) * n;
        const double kr = k[0] * cosine;
        const double kg = k[1] * cosine;
        const double kb = k[2] * cosine;
        // The loop's pointers are __restrict, so out must not overlap previous.
        add(&out[0].r, &a[0].r, &b[0].r, &c[0].r, kr, kg, kb, w, n);
    }
    // Every sample stands for one stratum of equal solid angle.
    const double scale = FOUR_PI / sample_count;
    // Scales all of out, hence the need for zeros on entry. The divisor counts samples, not hits:
    // with 2,500 hits from 10,000 samples it is still 10,000, the rest having added zero.
    for (size_t i = 0; i < n; ++i) {
        out[i].r *= scale;
        out[i].g *= scale;
        out[i].b *= scale;
    }
}
