// driver/file_header.h: the fixed headers that the program's own files with a header start
// with: an 8-byte magic, then named little-endian unsigned fields of fixed widths, in order.
// The names are what a warning says when a file's field does not match the run.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/little_endian.h"

struct HeaderField {
    const char* name;
    int bytes;  // 1 to 8
    uint64_t value;
};

const size_t HEADER_MAGIC_BYTES = 8;

inline size_t HeaderBytes(const HeaderField* fields, size_t count) {
    size_t bytes = HEADER_MAGIC_BYTES;
    for (size_t k = 0; k < count; ++k) bytes += static_cast<size_t>(fields[k].bytes);
    return bytes;
}

// Writes HeaderBytes(fields, count) bytes to out.
inline void EncodeHeader(const char magic[HEADER_MAGIC_BYTES], const HeaderField* fields,
                         size_t count, unsigned char* out) {
    memcpy(out, magic, HEADER_MAGIC_BYTES);
    out += HEADER_MAGIC_BYTES;
    for (size_t k = 0; k < count; ++k) {
        StoreLittleEndian(fields[k].value, fields[k].bytes, out);
        out += fields[k].bytes;
    }
}

// The name of the first field of the header at bytes (HeaderBytes long) whose value is not the
// one given, "magic number" for the magic; nullptr when every field matches.
inline const char* HeaderMismatch(const unsigned char* bytes, const char magic[HEADER_MAGIC_BYTES],
                                  const HeaderField* fields, size_t count) {
    if (memcmp(bytes, magic, HEADER_MAGIC_BYTES) != 0) return "magic number";
    bytes += HEADER_MAGIC_BYTES;
    for (size_t k = 0; k < count; ++k) {
        if (LoadLittleEndian(bytes, fields[k].bytes) != fields[k].value) return fields[k].name;
        bytes += fields[k].bytes;
    }
    return nullptr;
}
