// sh/transfer.cpp: per-vertex diffuse transfer, without and with self-shadowing, and the
// relighting product of a light vector with a transfer vector.
#include <algorithm>
#include <cstddef>
#include <new>
#include <vector>

#include "common/math_constants.h"
#include "sample_sums.h"
#include "sh/projection.h"
#include "sh/vertex_rays.h"

namespace {

typedef void (*AddSampleRoutine)(double*, double*, double*, double, double, double, double,
                                 const double*, int);

void AddSampleBase(double* r, double* g, double* b, double k0, double k1, double k2,
                   double cosine, const double* sh_values, int coeff_count) {
    AddSampleLoop(r, g, b, k0, k1, k2, cosine, sh_values, coeff_count);
}

AddSampleRoutine ChooseAddSample() {
#if defined(VELUCAST_AVX_SUMS)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx")) return AddSampleAvx;
#endif
    return AddSampleBase;
}

AddSampleRoutine AddSample() {
    static const AddSampleRoutine chosen = ChooseAddSample();
    return chosen;
}

typedef void (*AddSamplesRoutine)(double*, double*, double*, double, double, double, const double*,
                                  const double* const*, int, int);

void AddSamplesBase(double* r, double* g, double* b, double k0, double k1, double k2,
                    const double* cosines, const double* const* sh_values, int count,
                    int coeff_count) {
    AddSamplesLoop(r, g, b, k0, k1, k2, cosines, sh_values, count, coeff_count);
}

AddSamplesRoutine ChooseAddSamples() {
#if defined(VELUCAST_AVX_SUMS)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx")) return AddSamplesAvx;
#endif
    return AddSamplesBase;
}

AddSamplesRoutine AddSamples() {
    static const AddSamplesRoutine chosen = ChooseAddSamples();
    return chosen;
}

// The samples that count for one sum, gathered so that the sum runs over them in one call: the
// cosine and basis values of each, in sample order. A thread keeps its lists for its later sums.
struct CountedSamples {
    std::vector<double> cosines;
    std::vector<const double*> sh_values;
    size_t count = 0;

    // Room for n samples; false without the memory.
    bool Reserve(size_t n) {
        try {
            if (cosines.size() < n) {
                cosines.resize(n);
                sh_values.resize(n);
            }
        } catch (const std::bad_alloc&) {
            return false;
        }
        count = 0;
        return true;
    }
};

thread_local CountedSamples counted_samples;

// Samples per tile of the batched unshadowed projection.
const size_t UNSHADOWED_TILE = 256;

// A transfer vector while it is being summed: one array per colour channel, so that the loop
// over the coefficients runs over consecutive doubles and the compiler can add two or four at
// a time. Every coefficient is still summed on its own, sample by sample, in the same order.
// Large vectors use a buffer that the thread keeps for its later projections (one vector at a
// time per thread); without memory for it the sums go straight into the vector, with the same
// result.
class ChannelSums {
  public:
    ChannelSums() = default;
    ChannelSums(ShRgb* out, int coeff_count) { Begin(out, coeff_count); }
    ChannelSums(const ChannelSums&) = delete;
    ChannelSums& operator=(const ChannelSums&) = delete;

    // Starts the sums from the vector's values.
    void Begin(ShRgb* out, int coeff_count) {
        out_ = out;
        count_ = coeff_count;
        add_ = AddSample();
        const size_t n = static_cast<size_t>(coeff_count);
        r_ = local_;
        if (n > LOCAL_COEFFS) {
            std::vector<double>& buffer = large_sums;
            try {
                if (buffer.size() < 3 * n) buffer.resize(3 * n);
                r_ = buffer.data();
            } catch (const std::bad_alloc&) {
                r_ = nullptr;
                return;
            }
        }
        g_ = r_ + n;
        b_ = g_ + n;
        for (size_t i = 0; i < n; ++i) {
            r_[i] = out[i].r;
            g_[i] = out[i].g;
            b_[i] = out[i].b;
        }
    }

    // Add for each of count samples in turn.
    void AddAll(const double k[3], const double* cosines, const double* const* sh_values,
                size_t count) {
        if (r_) {
            AddSamples()(r_, g_, b_, k[0], k[1], k[2], cosines, sh_values, static_cast<int>(count),
                         count_);
            return;
        }
        for (size_t j = 0; j < count; ++j) Add(k, cosines[j], sh_values[j]);
    }

    void Add(const double k[3], double cosine, const double* sh_values) {
        if (r_) {
            add_(r_, g_, b_, k[0], k[1], k[2], cosine, sh_values, count_);
            return;
        }
        for (int i = 0; i < count_; ++i) {
            const double weighted = cosine * sh_values[i];
            out_[i].r += weighted * k[0];
            out_[i].g += weighted * k[1];
            out_[i].b += weighted * k[2];
        }
    }

    // Leaves the sums in the vector.
    void Finish() const {
        if (!r_) return;
        for (int i = 0; i < count_; ++i) out_[i] = ShRgb{r_[i], g_[i], b_[i]};
    }

    // Enough for 8 bands on the stack.
    static const size_t LOCAL_COEFFS = 64;

  private:
    static thread_local std::vector<double> large_sums;
    double local_[3 * LOCAL_COEFFS];
    ShRgb* out_ = nullptr;
    double* r_ = nullptr;
    double* g_ = nullptr;
    double* b_ = nullptr;
    int count_ = 0;
    AddSampleRoutine add_ = nullptr;
};

thread_local std::vector<double> ChannelSums::large_sums;

// Every sample stands for one stratum of equal solid angle.
void ScaleByStratumArea(ShRgb* out, int sample_count, int coeff_count) {
    const double w = FOUR_PI / sample_count;
    for (int i = 0; i < coeff_count; ++i) {
        out[i].r *= w;
        out[i].g *= w;
        out[i].b *= w;
    }
}

double Cosine(const double normal[3], const double direction[3]) {
    return normal[0] * direction[0] + normal[1] * direction[1] + normal[2] * direction[2];
}

// Sums, over the samples above the tangent plane that visible(sample) lets through, the cosine-
// weighted basis values times colour / pi, then weights each sample by its stratum.
template <typename Visible>
void ProjectVisibleTransfer(const double normal[3], const double colour[3],
                            const SphericalSample* samples, ShRgb* out, int sample_count,
                            int coeff_count, Visible visible) {
    const double k[3] = {colour[0] * INV_PI, colour[1] * INV_PI, colour[2] * INV_PI};
    ChannelSums sums(out, coeff_count);
    CountedSamples& counted = counted_samples;
    const bool gathered = counted.Reserve(static_cast<size_t>(sample_count > 0 ? sample_count : 0));
    for (int s = 0; s < sample_count; ++s) {
        const SphericalSample& sample = samples[s];
        const double cosine = Cosine(normal, sample.direction);
        // Below the tangent plane the sample counts for nothing, so no ray is needed.
        if (!(cosine > 0.0)) continue;
        if (!visible(sample)) continue;
        if (!gathered) {
            sums.Add(k, cosine, sample.sh_values);
            continue;
        }
        counted.cosines[counted.count] = cosine;
        counted.sh_values[counted.count] = sample.sh_values;
        ++counted.count;
    }
    if (gathered) sums.AddAll(k, counted.cosines.data(), counted.sh_values.data(), counted.count);
    sums.Finish();
    ScaleByStratumArea(out, sample_count, coeff_count);
}

}  // namespace

void ProjectUnshadowedTransfer(const double* /*position*/, const double normal[3],
                               const double colour[3], const SphericalSample* samples, ShRgb* out,
                               int sample_count, int coeff_count) {
    ProjectVisibleTransfer(normal, colour, samples, out, sample_count, coeff_count,
                           [](const SphericalSample&) { return true; });
}

void ProjectUnshadowedTransfers(int count, const double* const normals[],
                                const double* const colours[], const SphericalSample* samples,
                                ShRgb* const outs[], int sample_count, int coeff_count) {
    const size_t n = static_cast<size_t>(coeff_count);
    if (count > UNSHADOWED_BATCH || n > ChannelSums::LOCAL_COEFFS) {
        for (int v = 0; v < count; ++v) {
            ProjectUnshadowedTransfer(nullptr, normals[v], colours[v], samples, outs[v],
                                      sample_count, coeff_count);
        }
        return;
    }
    // The vectors are small enough that every vertex's sums stay on the stack.
    ChannelSums sums[UNSHADOWED_BATCH];
    double k[UNSHADOWED_BATCH][3];
    for (int v = 0; v < count; ++v) {
        for (int c = 0; c < 3; ++c) k[v][c] = colours[v][c] * INV_PI;
        sums[v].Begin(outs[v], coeff_count);
    }
    CountedSamples& counted = counted_samples;
    if (counted.Reserve(UNSHADOWED_TILE)) {
        // A tile of samples at a time, small enough to stay in the cache while every vertex of
        // the batch sums over it; each vertex still sums its samples in sample order.
        for (int first = 0; first < sample_count; first += static_cast<int>(UNSHADOWED_TILE)) {
            const int end = std::min(sample_count, first + static_cast<int>(UNSHADOWED_TILE));
            for (int v = 0; v < count; ++v) {
                size_t kept = 0;
                for (int s = first; s < end; ++s) {
                    const double cosine = Cosine(normals[v], samples[s].direction);
                    counted.cosines[kept] = cosine;
                    counted.sh_values[kept] = samples[s].sh_values;
                    kept += cosine > 0.0 ? 1 : 0;
                }
                sums[v].AddAll(k[v], counted.cosines.data(), counted.sh_values.data(), kept);
            }
        }
    } else {
        for (int s = 0; s < sample_count; ++s) {
            const SphericalSample& sample = samples[s];
            for (int v = 0; v < count; ++v) {
                const double cosine = Cosine(normals[v], sample.direction);
                if (!(cosine > 0.0)) continue;
                sums[v].Add(k[v], cosine, sample.sh_values);
            }
        }
    }
    for (int v = 0; v < count; ++v) {
        sums[v].Finish();
        ScaleByStratumArea(outs[v], sample_count, coeff_count);
    }
}

namespace {

// A thread keeps one for the later vertices it casts rays for.
thread_local VertexRays shadow_rays;

}  // namespace

void ProjectShadowedTransfer(const double position[3], const double normal[3],
                             const double colour[3], const SphericalSample* samples, ShRgb* out,
                             int sample_count, int coeff_count) {
    VertexRays& rays = shadow_rays;
    rays.Cast(position, normal, samples, sample_count);
    SumShadowedTransfer(rays, colour, out, coeff_count);
}

void SumShadowedTransfer(const VertexRays& rays, const double colour[3], ShRgb* out,
                         int coeff_count) {
    // The sums of ProjectVisibleTransfer, over the same samples in the same order.
    const double k[3] = {colour[0] * INV_PI, colour[1] * INV_PI, colour[2] * INV_PI};
    ChannelSums sums(out, coeff_count);
    CountedSamples& counted = counted_samples;
    if (counted.Reserve(static_cast<size_t>(rays.sample_count()))) {
        counted.count = rays.GatherOpen(counted.cosines.data(), counted.sh_values.data());
        sums.AddAll(k, counted.cosines.data(), counted.sh_values.data(), counted.count);
    } else {
        rays.ForEachOpen([&sums, &k](const SphericalSample& sample, double cosine) {
            sums.Add(k, cosine, sample.sh_values);
        });
    }
    sums.Finish();
    ScaleByStratumArea(out, rays.sample_count(), coeff_count);
}

void ProjectOpenTransfer(const double normal[3], const double colour[3],
                         const SphericalSample* samples, const unsigned char* open, ShRgb* out,
                         int sample_count, int coeff_count) {
    ProjectVisibleTransfer(normal, colour, samples, out, sample_count, coeff_count,
                           [samples, open](const SphericalSample& sample) { return open[&sample - samples] != 0; });
}

ShRgb ShDot(const ShRgb* light, const ShRgb* transfer, int count, double scale) {
    ShRgb result = {0.0, 0.0, 0.0};
    for (int i = 0; i < count; ++i) {
        result.r += scale * light[i].r * transfer[i].r;
        result.g += scale * light[i].g * transfer[i].g;
        result.b += scale * light[i].b * transfer[i].b;
    }
    return result;
}
