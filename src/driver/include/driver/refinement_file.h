// driver/refinement_file.h: the adaptive refinement of a scene, kept beside it as
// `<scene file><variant>_<bands>.dref` so that a later run with the same options neither splits
// nor casts a ray again.
//
// The file is the stamped header (magic "VLCDREF\0", version 2), then, little-endian:
//
//   offset  bytes  field
//       36      8  the subdivision length (IEEE-754 double; 0 without one)
//       44      8  the adaptive threshold
//       52      4  the adaptive levels
//       56      8  the minimum edge length that was used
//       64      4  meshes
//       68         each mesh: vertices (4), faces (4), 1 when it has texture coordinates else 0
//                  (4), then every vertex's position (3 doubles), every vertex's normal
//                  (3 doubles), with texture coordinates every vertex's u and v (2 doubles),
//                  and every face's material (4, signed), face normal (3 doubles) and vertex
//                  indices (3 x 4)
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/stamped_header.h"
#include "scene/refine.h"
#include "scene/scene.h"

const size_t REFINEMENT_HEADER_BYTES = 68;

struct RefinementOptions {
    double subdivide_length = 0.0;
    double threshold = 0.0;
    uint32_t levels = 0;
    double min_edge = 0.0;
};

// The stamp of a refinement file, without the scene's size, CRC, bands, samples and up axis.
StampedHeader RefinementStamp();

// The whole file for the scene as it stands. False when it does not fit in memory.
bool EncodeRefinement(const StampedHeader& stamp, const RefinementOptions& options,
                      const Scene& scene, std::vector<unsigned char>* bytes);

// Reads the meshes from a whole file's bytes. True only when the bytes hold exactly the header
// expected (stamp and options) and mesh_count meshes whose faces name vertices of their own mesh
// and materials -1 .. material_count - 1, with at most INT_MAX triangles in all.
bool DecodeRefinement(const unsigned char* bytes, size_t size, const StampedHeader& stamp,
                      const RefinementOptions& options, int mesh_count, int material_count,
                      std::vector<RefinedMesh>* meshes);

// DecodeRefinement over the file at path; false as well when it is not a regular file or cannot
// be read.
bool ReadRefinementFile(const std::string& path, const StampedHeader& stamp,
                        const RefinementOptions& options, int mesh_count, int material_count,
                        std::vector<RefinedMesh>* meshes);

// Writes the file under a temporary name and moves it into place: 0, or the errno of the
// failure, in which case nothing is left behind.
int SaveRefinementFile(const std::string& path, const std::vector<unsigned char>& bytes);
