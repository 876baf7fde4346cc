// sh/vertex_rays.h: the shadow rays of one vertex, cast once and then summed into everything
// that vertex needs from them.
//
// What a vertex sees of the sky depends only on its position and normal, never on a colour, so
// the passes cast a vertex's rays once and sum from the same open samples every result that
// uses them: the shadowed vector of each of the vertex's colours (SumShadowedTransfer in
// sh/projection.h) and its glossy matrix (AddGlossyMatrix in sh/glossy.h). Each sum runs over
// the open samples in sample order, exactly as if each ray had been cast on its own, so a sum
// from the cast rays equals the projection that casts them itself, bit for bit.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sh/samples.h"

// The samples whose rays were found open, one bit each: bit s % 64 of word s / 64 is set for
// each sample above the tangent plane whose ray met nothing.
inline size_t OpenSampleWords(int sample_count) {
    return sample_count > 0 ? (static_cast<size_t>(sample_count) + 63) / 64 : 0;
}
inline bool SampleIsOpen(const uint64_t* open_samples, int s) {
    return (open_samples[static_cast<size_t>(s) / 64] >> (static_cast<unsigned>(s) % 64)) & 1u;
}

class VertexRays {
  public:
    // Casts a ray from position along each sample above the tangent plane of normal (a cosine
    // n . s above 0), all of them together, and notes which meet no triangle. The samples stay
    // the caller's and must outlive the sums. Without the memory to hold the rays, the sums
    // afterwards cast them one at a time instead, with the same answers.
    void Cast(const double position[3], const double normal[3], const SphericalSample* samples,
              int sample_count);

    // Calls visit(sample, cosine) for every sample above the tangent plane whose ray is open,
    // in sample order.
    template <typename Visit>
    void ForEachOpen(Visit visit) const {
        if (cast_) {
            for (size_t r = 0; r < count_; ++r) {
                if (!blocked_[r]) visit(samples_[sample_of_[r]], cosines_[r]);
            }
            return;
        }
        for (int s = 0; s < sample_count_; ++s) {
            const double cosine = CosineWith(samples_[s].direction);
            if (!(cosine > 0.0)) continue;
            if (BlockedAlone(s)) continue;
            visit(samples_[s], cosine);
        }
    }

    // Writes the cosine and basis values of every sample that ForEachOpen visits, in the same
    // order, to cosines and sh_values (room for sample_count() each) and returns their count.
    size_t GatherOpen(double* cosines, const double** sh_values) const;

    // Fills open_samples (OpenSampleWords(sample_count()) words) with the open samples, for a
    // later pass over the same rays.
    void NoteOpen(uint64_t* open_samples) const;

    const SphericalSample* samples() const { return samples_; }
    int sample_count() const { return sample_count_; }

  private:
    double CosineWith(const double direction[3]) const {
        return normal_[0] * direction[0] + normal_[1] * direction[1] + normal_[2] * direction[2];
    }
    // Casts the ray of sample s on its own.
    bool BlockedAlone(int s) const;

    double position_[3] = {0, 0, 0};
    double normal_[3] = {0, 0, 0};
    const SphericalSample* samples_ = nullptr;
    int sample_count_ = 0;
    bool cast_ = false;  // false: the rays are cast one at a time during the sums
    // The rays above the plane, in sample order: their samples' numbers, their cosines and
    // whether a triangle is in the way. Kept for the object's later casts.
    std::vector<int> sample_of_;
    std::vector<double> cosines_;
    std::vector<unsigned char> blocked_;
    size_t count_ = 0;
};
