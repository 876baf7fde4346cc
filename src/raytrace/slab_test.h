// raytrace/slab_test.h: the box test of every query, the best-first search's ClipAndEnqueue and
// the walks over the flattened tree alike, so that they pass and reject the same boxes. One box
// at a time with doubles, or a group of boxes side by side with SSE2 or AVX vectors: the same
// comparisons and selections on every lane.
//
// Everything here is internal to each file that includes it: the walk is compiled once per
// instruction set, and each copy must keep its own functions rather than share one the linker
// picked from another copy.
#pragma once

#if defined(__AVX__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "raytrace/raytrace.h"

namespace {

// Where the interval along the ray starts before any slab narrows it.
constexpr double SLAB_NEAR_START = -1e10;

// a < b ? a : b and a > b ? a : b, NaNs included: the selections that MINPD and MAXPD make.
inline double SlabMin(double a, double b) { return a < b ? a : b; }
inline double SlabMax(double a, double b) { return a > b ? a : b; }
#if defined(__AVX__)
inline __m256d SlabMin(__m256d a, __m256d b) { return _mm256_min_pd(a, b); }
inline __m256d SlabMax(__m256d a, __m256d b) { return _mm256_max_pd(a, b); }
#elif defined(__SSE2__)
inline __m128d SlabMin(__m128d a, __m128d b) { return _mm_min_pd(a, b); }
inline __m128d SlabMax(__m128d a, __m128d b) { return _mm_max_pd(a, b); }
#endif

// Narrows [tnear, tfar] by one axis's slab, whose planes the ray meets at t1 (the box's lower
// corner) and t2 (its upper corner). For t1 < t2 the slab is [t1, t2], otherwise [t2, t1]
// (NaNs included: the selections above pick t1 for the far end and t2 for the near one), and
// each end moves only when the slab's is strictly tighter.
template <typename Lanes>
inline void NarrowToSlab(Lanes t1, Lanes t2, Lanes* tnear, Lanes* tfar) {
    *tfar = SlabMin(SlabMax(t2, t1), *tfar);
    *tnear = SlabMax(SlabMin(t1, t2), *tnear);
}

// Whether the box is rejected: the interval is empty, or ends before RAY_MIN_DISTANCE (the box
// lies behind the origin, or ends within that distance of it). tnear only grows and tfar only
// shrinks, so a box rejected after some axis is still rejected after the last one.
inline bool SlabRejects(double tnear, double tfar) { return tnear > tfar || tfar < RAY_MIN_DISTANCE; }

// SlabRejects lane by lane, as a bit per lane that passes. The comparisons are ordered, false
// for a NaN as in C++.
#if defined(__AVX__)
inline unsigned SlabPasses(__m256d tnear, __m256d tfar) {
    const __m256d rejected =
        _mm256_or_pd(_mm256_cmp_pd(tnear, tfar, _CMP_GT_OQ),
                     _mm256_cmp_pd(tfar, _mm256_set1_pd(RAY_MIN_DISTANCE), _CMP_LT_OQ));
    return ~static_cast<unsigned>(_mm256_movemask_pd(rejected)) & 15u;
}
#elif defined(__SSE2__)
inline unsigned SlabPasses(__m128d tnear, __m128d tfar) {
    const __m128d rejected =
        _mm_or_pd(_mm_cmpgt_pd(tnear, tfar), _mm_cmplt_pd(tfar, _mm_set1_pd(RAY_MIN_DISTANCE)));
    return ~static_cast<unsigned>(_mm_movemask_pd(rejected)) & 3u;
}
#endif

// The box test of one box given its corners less the ray's origin and 1 / d for each axis in
// axes (bit i for axis i; the axes where d is 0 are not tested: the other slabs and the exact
// triangle tests decide). Returns whether the box passes, and its entry distance.
inline bool ClipOffsetSlabs(const double lo[3], const double hi[3], const double inv[3],
                            unsigned axes, double limit, double* entry) {
    double tnear = SLAB_NEAR_START;
    double tfar = limit;
    for (int i = 0; i < 3; ++i) {
        if (!(axes & (1u << i))) continue;
        NarrowToSlab(lo[i] * inv[i], hi[i] * inv[i], &tnear, &tfar);
        if (SlabRejects(tnear, tfar)) return false;
    }
    *entry = tnear;
    return true;
}

}  // namespace
