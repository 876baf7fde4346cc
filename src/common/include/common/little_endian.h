// common/little_endian.h: whole numbers in the files' byte order, lowest byte first, whatever
// the machine's own order is.
#pragma once
#include <cstdint>

// Writes the low `bytes` bytes of value (2, 4 or 8) to out, lowest first.
inline void StoreLittleEndian(uint64_t value, int bytes, unsigned char* out) {
    for (int k = 0; k < bytes; ++k) out[k] = static_cast<unsigned char>(value >> (8 * k));
}

// The value of the `bytes` bytes at in (2, 4 or 8), lowest first.
inline uint64_t LoadLittleEndian(const unsigned char* in, int bytes) {
    uint64_t value = 0;
    for (int k = 0; k < bytes; ++k) value |= static_cast<uint64_t>(in[k]) << (8 * k);
    return value;
}
