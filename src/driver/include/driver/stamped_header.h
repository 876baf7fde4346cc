// driver/stamped_header.h: the opening of the files that record what they were computed from, so
// that a run reads them only for the same scene file, read the same way, with the same bands and
// samples. Each file kind has its own magic and version and its own fields after these.
//
//   offset  bytes  field (little-endian)
//        0      8  magic
//        8      4  format version
//       12      4  bands
//       16      4  samples per dimension
//       20      4  the axis up in the scene as it was read: 'y' or 'z'
//       24      8  size of the scene file in bytes
//       32      4  CRC-32 of the scene file
//       36         the file kind's own fields
#pragma once
#include <cstddef>
#include <cstdint>

const size_t STAMPED_HEADER_BYTES = 36;

struct StampedHeader {
    unsigned char magic[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    uint32_t version = 0;
    uint32_t bands = 0;
    uint32_t samples = 0;
    uint32_t up_axis = 0;
    uint64_t scene_size = 0;
    uint32_t scene_crc = 0;
};

void EncodeStampedHeader(const StampedHeader& header, unsigned char* bytes);
// False when the bytes do not start with expected's magic and version or any other field differs
// from expected's.
bool MatchesStampedHeader(const unsigned char* bytes, const StampedHeader& expected);
// The name of the first field of the header at bytes that differs from expected's ("magic
// number", "version", "bands", "samples", "up axis", "scene size", "scene CRC-32"), for a
// warning that says why a file is not used; nullptr when it matches.
const char* StampedHeaderMismatch(const unsigned char* bytes, const StampedHeader& expected);
