// driver/glossy_cache.cpp: the glossy cache file's header and reading.
#include "driver/glossy_cache.h"

#include <cstring>
#include <vector>

#include "common/little_endian.h"
#include "driver/cache.h"
#include "driver/stamped_header.h"
#include "sh/glossy.h"

namespace {

const unsigned char MAGIC[8] = {'V', 'L', 'C', 'G', 'L', 'O', 'S', 'S'};
const uint32_t FORMAT_VERSION = 1;

// Saving and checking both build their header here, so what is written and what is expected can't
// drift apart.
StampedHeader Stamp(const GlossyCacheKey& key) {
    StampedHeader stamp;
    memcpy(stamp.magic, MAGIC, sizeof MAGIC);
    stamp.version = FORMAT_VERSION;
    stamp.bands = key.bands;
    stamp.samples = key.samples;
    stamp.up_axis = key.up_axis;
    stamp.scene_size = key.scene_size;
    stamp.scene_crc = key.scene_crc;
    return stamp;
}

// Reads the header from the file's current position, so the file must be at its start; on
// GLOSSY_CACHE_FITS it is left at the first matrix. A differing header field is reported before a
// wrong total size, and only a mismatch leaves *field non-null.
GlossyCacheState Check(FILE* file, int64_t size, const GlossyCacheKey& key, int coeff_count,
                       const char** field) {
    unsigned char bytes[GLOSSY_CACHE_HEADER_BYTES];
    if (size < static_cast<int64_t>(sizeof bytes)) return GLOSSY_CACHE_WRONG_SIZE;
    if (fread(bytes, 1, sizeof bytes, file) != sizeof bytes) return GLOSSY_CACHE_MISSING;
    *field = StampedHeaderMismatch(bytes, Stamp(key));
    // The vertex count sits right after the stamped part and is compared only when that part
    // matches, so *field names the first difference.
    if (!*field && LoadLittleEndian(bytes + STAMPED_HEADER_BYTES, 8) != key.vertices)
        *field = "vertices";
    if (*field) return GLOSSY_CACHE_MISMATCH;
    return size == GlossyCacheFileSize(key, coeff_count) ? GLOSSY_CACHE_FITS
                                                         : GLOSSY_CACHE_WRONG_SIZE;
}

}  // namespace

void EncodeGlossyCacheHeader(const GlossyCacheKey& key, unsigned char* bytes) {
    static_assert(GLOSSY_CACHE_HEADER_BYTES == STAMPED_HEADER_BYTES + 8,
                  "the header's layout is fixed");
    EncodeStampedHeader(Stamp(key), bytes);
    StoreLittleEndian(key.vertices, 8, bytes + STAMPED_HEADER_BYTES);
}

// The header plus one matrix per vertex: 10 vertices with matrices of 2048 bytes need 20480 bytes
// after the header. Returns -1 when the total exceeds INT64_MAX, which no real file size equals,
// so Check then reports a wrong size.
int64_t GlossyCacheFileSize(const GlossyCacheKey& key, int coeff_count) {
    const uint64_t matrix_bytes = GlossyMatrixSize(coeff_count) * sizeof(double);
    const uint64_t limit = static_cast<uint64_t>(INT64_MAX) - GLOSSY_CACHE_HEADER_BYTES;
    // Dividing the limit avoids forming a product that could itself wrap around.
    if (matrix_bytes != 0 && key.vertices > limit / matrix_bytes) return -1;
    return static_cast<int64_t>(GLOSSY_CACHE_HEADER_BYTES + key.vertices * matrix_bytes);
}

GlossyCacheState CheckGlossyCache(const std::string& path, const GlossyCacheKey& key,
                                  int coeff_count, int64_t* size, const char** field) {
    *size = 0;
    *field = nullptr;
    FILE* file = OpenRegularFile(path, size);
    if (!file) return GLOSSY_CACHE_MISSING;
    const GlossyCacheState state = Check(file, *size, key, coeff_count, field);
    fclose(file);
    return state;
}

// The caller owns the returned file and can pass it straight to ReadGlossyMatrices, since Check
// has consumed the header.
FILE* OpenGlossyCache(const std::string& path, const GlossyCacheKey& key, int coeff_count) {
    int64_t size = 0;
    const char* field = nullptr;
    FILE* file = OpenRegularFile(path, &size);
    if (file && Check(file, size, key, coeff_count, &field) == GLOSSY_CACHE_FITS) return file;
    if (file) fclose(file);
    return nullptr;
}

// Continues from the file's current position, so successive calls read successive matrices. out
// needs room for count matrices; after a false return it may be partly filled.
bool ReadGlossyMatrices(FILE* file, double* out, size_t count, int coeff_count) {
    const size_t values = count * GlossyMatrixSize(coeff_count);
    // A few thousand doubles at a time, turned from their stored order.
    std::vector<unsigned char> chunk(size_t(1) << 16);
    // 65536 / 8 = 8192 doubles, so 20000 values are read as 8192, 8192 and 3616.
    const size_t per_chunk = chunk.size() / sizeof(double);
    for (size_t done = 0; done < values;) {
        const size_t n = values - done < per_chunk ? values - done : per_chunk;
        if (fread(chunk.data(), sizeof(double), n, file) != n) return false;
        for (size_t k = 0; k < n; ++k) {
            const uint64_t bits = LoadLittleEndian(&chunk[k * sizeof(double)], 8);
            memcpy(&out[done + k], &bits, sizeof(double));
        }
        done += n;
    }
    return true;
}
