// driver/stamped_header.cpp: the opening fields of the files stamped with what they came from.
#include "driver/stamped_header.h"

#include <cstring>

#include "common/little_endian.h"

// Lays the fields out at fixed offsets with the numbers little-endian; the two checks below encode
// the expected header the same way and compare raw bytes. The last field ends at 32 + 4 = 36, so
// bytes needs room for at least 36.
void EncodeStampedHeader(const StampedHeader& header, unsigned char* bytes) {
    memcpy(bytes, header.magic, 8);
    StoreLittleEndian(header.version, 4, bytes + 8);
    StoreLittleEndian(header.bands, 4, bytes + 12);
    StoreLittleEndian(header.samples, 4, bytes + 16);
    StoreLittleEndian(header.up_axis, 4, bytes + 20);
    StoreLittleEndian(header.scene_size, 8, bytes + 24);
    StoreLittleEndian(header.scene_crc, 4, bytes + 32);
}

const char* StampedHeaderMismatch(const unsigned char* bytes, const StampedHeader& expected) {
    unsigned char wanted[STAMPED_HEADER_BYTES];
    EncodeStampedHeader(expected, wanted);
    // Must mirror the layout in EncodeStampedHeader: scene size at 24 takes 8 bytes, so the CRC
    // starts at 32.
    static const struct {
        const char* name;
        size_t offset;
        size_t bytes;
    } FIELDS[] = {{"magic number", 0, 8}, {"version", 8, 4},  {"bands", 12, 4},
                  {"samples", 16, 4},     {"up axis", 20, 4}, {"scene size", 24, 8},
                  {"scene CRC-32", 32, 4}};
    for (const auto& field : FIELDS) {
        // The earliest differing field wins: a wrong version hides a wrong CRC.
        if (memcmp(bytes + field.offset, wanted + field.offset, field.bytes) != 0)
            return field.name;
    }
    return nullptr;
}

bool MatchesStampedHeader(const unsigned char* bytes, const StampedHeader& expected) {
    unsigned char wanted[STAMPED_HEADER_BYTES];
    EncodeStampedHeader(expected, wanted);
    return memcmp(bytes, wanted, STAMPED_HEADER_BYTES) == 0;
}
