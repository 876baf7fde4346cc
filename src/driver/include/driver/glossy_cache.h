// driver/glossy_cache.h: the glossy transfer's cache file, `<scene>_<bands>.dgshc` (named by
// CacheFileName like the others).
//
// Unlike the diffuse caches it starts with a header, the stamped header of the files that
// record what they were computed from (driver/stamped_header.h), so that a file made for
// another sample count, scene or up axis is never taken for this run's. Every number is
// little-endian:
//
//   offset  bytes  field
//        0      8  "VLCGLOSS"
//        8      4  format version, 1
//       12      4  bands
//       16      4  samples per dimension (-s; the sample count is its square)
//       20      4  the axis up in the scene as it was read: 'y' or 'z'
//       24      8  size of the scene file in bytes
//       32      4  CRC-32 of the scene file
//       36      8  vertices, of all meshes
//       44         for each mesh in order and each of its vertices in order, the upper
//                  triangle of the vertex's transfer matrix, row by row (j >= i), as doubles:
//                  vertices x bands² (bands² + 1) / 2 x 8 bytes
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

const size_t GLOSSY_CACHE_HEADER_BYTES = 44;

// What a file must have been made for.
struct GlossyCacheKey {
    uint32_t bands = 0;
    uint32_t samples = 0;  // per dimension
    uint64_t vertices = 0;
    uint32_t up_axis = 0;  // 'y' or 'z'
    uint64_t scene_size = 0;
    uint32_t scene_crc = 0;
};

void EncodeGlossyCacheHeader(const GlossyCacheKey& key, unsigned char* bytes);

// The header and key.vertices matrices of coeff_count coefficients; -1 when that does not fit
// in 64 bits.
int64_t GlossyCacheFileSize(const GlossyCacheKey& key, int coeff_count);

enum GlossyCacheState {
    GLOSSY_CACHE_FITS,
    GLOSSY_CACHE_MISSING,     // no regular file by that name, or none that can be read
    GLOSSY_CACHE_WRONG_SIZE,  // *size holds its size
    GLOSSY_CACHE_MISMATCH,    // *field names the first field that does not match
};

// Looks at the file at path without printing anything. A file shorter than its header counts
// as of the wrong size.
GlossyCacheState CheckGlossyCache(const std::string& path, const GlossyCacheKey& key,
                                  int coeff_count, int64_t* size, const char** field);

// Opens a file that CheckGlossyCache finds fitting, positioned at its first matrix; nullptr
// when it does not fit (any more).
FILE* OpenGlossyCache(const std::string& path, const GlossyCacheKey& key, int coeff_count);
// Reads the next count matrices into out; false when the file gives out first.
bool ReadGlossyMatrices(FILE* file, double* out, size_t count, int coeff_count);
