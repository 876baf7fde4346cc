// sh/interreflection.h: the light that bounces between the scene's surfaces before it reaches
// a vertex, one bounce at a time.
//
// A vertex's sample rays that meet the front of a triangle first bring it, at each bounce, the
// light that the point they hit reflected at the bounce before: the hit triangle's vertex
// vectors of that bounce, interpolated at the hit point. The hits are the same for every
// bounce, so they are found once (FindFrontHits) and summed for each bounce (ProjectBounce).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/sh_rgb.h"
#include "sh/samples.h"

// A sample ray of a vertex that meets the front of a triangle before any other triangle.
struct SampleHit {
    int sample;         // index into the sample array
    int triangle;       // the ray tracer's triangle index (the scene face's number)
    double weights[3];  // HitWeights of the hit, given by the walk that found it
};

// A hit as kept for later bounces, a quarter of the room: its weights are found again from
// its ray (RestoreHits).
struct KeptHit {
    int sample;
    int triangle;
};

// hits[h] for each kept[h] of a vertex at position: the same sample and triangle, and the
// weights HitWeights gives for its ray, which are those FindFrontHits gave it. Needs the ray
// tracer's tree.
void RestoreHits(const double position[3], const SphericalSample* samples, const KeptHit* kept,
                 size_t count, SampleHit* hits);

// Appends to hits, with their corner weights, in sample order, every sample above the vertex's
// tangent plane whose ray (from the position exactly, along the sample's direction) meets the front
// of a triangle first. A ray whose first triangle shows it its back is blocked and brings nothing,
// so it is left out. Needs the ray tracer's tree; safe on several threads at once. Returns 0, or -1
// when hits cannot grow (hits then holds what was found so far). With open, also sets open[s]
// (sample_count entries) to 1 for each sample above the plane whose ray meets nothing and to 0
// for the others: a ray meets a triangle exactly when the shadow ray along it is blocked.
// With known_open, the samples whose rays VertexRays::NoteOpen noted as open for this position
// and normal: they meet nothing, so only the other rays are cast, with the same results.
int FindFrontHits(const double position[3], const double normal[3], const SphericalSample* samples,
                  int sample_count, std::vector<SampleHit>* hits, unsigned char* open = nullptr,
                  const uint64_t* known_open = nullptr);

// Adds to out (zero on entry) one bounce of light at the vertex: 4 pi / sample_count times the
// sum, over the hits in order, of (colour / pi) x the cosine with the normal x the vector at
// the hit point, channel by channel. The vector at the hit point is the previous bounce's
// vectors of the hit triangle's three vertices weighted by the hit's weights (HitWeights, kept
// by FindFrontHits; the position is not read again): corner c of triangle t
// has the vertex corner_vertices[3 t + c], whose vector is the coeff_count coefficients at
// previous + vertex x coeff_count.
void ProjectBounce(const double position[3], const double normal[3], const double colour[3],
                   const SphericalSample* samples, int sample_count, const SampleHit* hits,
                   int hit_count, const int* corner_vertices, const ShRgb* previous, ShRgb* out,
                   int coeff_count);
