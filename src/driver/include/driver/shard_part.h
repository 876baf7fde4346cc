// driver/shard_part.h: the part files of a run split over many machines.
//
// A shard run (--shard I/N) computes the I-th of N contiguous slices of a pass's distinct
// (vertex, colour) pairs and saves them as `<cache file>.part<I>of<N>` beside the cache. A later
// run without --shard finds the parts by listing the cache's directory and, when all N are
// there and made for the same scene, bands, samples and up axis, assembles the cache from them.
//
// A part is a fixed header and then one record per pair of the slice, in pair order, each
// record stored exactly as in a cache file. Every number is little-endian:
//
//   offset  bytes  field
//        0      8  "VLCSHARD"
//        8      4  format version, 1
//       12      4  pass: 0 unshadowed, 1 shadowed, 2 glossy
//       16      8  size of the scene file in bytes
//       24      4  CRC-32 of the scene file
//       28      4  bands
//       32      4  samples per dimension
//       36      4  the axis up in the scene as it was read: 'y' or 'z'
//       40      4  I
//       44      4  N
//       48      8  distinct pairs of the whole pass
//       56      8  first pair of the slice
//       64      8  pairs in the slice
//       72         records: pairs in the slice x bands² x 24 bytes
//
// A glossy part (pass 2, beside the glossy cache) has the header of the shadowed part of the
// same slice, and then one record per distinct vertex (position and normal) of the slice's
// pairs, in the order the pairs first use them: the upper triangle of its transfer matrix, row
// by row, as bands² (bands² + 1) / 2 little-endian doubles.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "common/sh_rgb.h"

const int MAX_SHARDS = 4096;
const size_t SHARD_PART_HEADER_BYTES = 72;

struct ShardPartHeader {
    uint32_t pass = 0;  // 0: unshadowed, 1: shadowed, 2: glossy
    uint64_t scene_size = 0;
    uint32_t scene_crc = 0;
    uint32_t bands = 0;
    uint32_t samples = 0;
    uint32_t up_axis = 0;  // 'y' or 'z'
    uint32_t index = 0;    // I, from 1
    uint32_t count = 0;    // N
    uint64_t total_pairs = 0;
    uint64_t first_pair = 0;
    uint64_t pair_count = 0;
};

// What the scene file was when a part was made: parts of an edited scene must not be assembled.
struct SceneStamp {
    bool known = false;  // computed already (successfully or not)
    int error = 0;       // errno when the file could not be read
    uint64_t size = 0;
    uint32_t crc = 0;
};

// Reads the whole file once into stamp (unless known already); false when it cannot be read.
bool StampSceneFile(const std::string& path, SceneStamp* stamp);

// cache_path + ".part<I>of<N>".
std::string ShardPartName(const std::string& cache_path, int index, int count);
// Shard I of N holds the pairs first .. end - 1: the slices are contiguous, in order, cover all
// total pairs, and differ in size by at most one.
void ShardSlice(uint64_t total, int index, int count, uint64_t* first, uint64_t* end);

void EncodeShardPartHeader(const ShardPartHeader& header, unsigned char* bytes);
// False when the bytes are not a part header of this format version.
bool DecodeShardPartHeader(const unsigned char* bytes, ShardPartHeader* header);
bool SameShardPartHeader(const ShardPartHeader& a, const ShardPartHeader& b);

// True when name is exactly base + ".part<I>of<N>" with I and N in decimal without leading
// zeros and 1 <= I <= N <= MAX_SHARDS.
bool ParseShardPartName(const std::string& name, const std::string& base, int* index, int* count);
// The part files of cache_path in its directory: for each N, the I found.
std::map<int, std::set<int>> FindShardParts(const std::string& cache_path);

// Reads the part at path into vectors[0 .. expected.pair_count - 1], each coeff_count
// coefficients. True only when the path is a regular file holding exactly the header expected
// and its records, nothing more or less; otherwise the vectors may be partly filled.
bool ReadShardPart(const std::string& path, const ShardPartHeader& expected, int coeff_count,
                   ShRgb* const* vectors);
// The same checks without reading the records.
bool CheckShardPart(const std::string& path, const ShardPartHeader& expected, int coeff_count);

// The same for parts of other records (the glossy parts): record_count records of record_bytes
// each. The reader hands each record in turn to take(k, bytes).
bool CheckShardPartRecords(const std::string& path, const ShardPartHeader& expected,
                           uint64_t record_bytes, uint64_t record_count);
bool ReadShardPartRecords(const std::string& path, const ShardPartHeader& expected,
                          uint64_t record_bytes, uint64_t record_count,
                          const std::function<void(uint64_t, const unsigned char*)>& take);
