// fuzz/fuzz_glossy_cache.cpp: glossy cache files of arbitrary contents. The first byte chooses
// what the run expects: a fixed small run, or the bands and vertex count the file itself
// claims when they are small. A file must be read only when its header and size are exactly
// the run's, and then exactly as stored; the check and the opening must agree.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/little_endian.h"
#include "driver/glossy_cache.h"
#include "fuzz_support.h"
#include "sh/glossy.h"

namespace {

std::string cache_path;

GlossyCacheKey SmallRun() {
    GlossyCacheKey key;
    key.bands = 2;
    key.samples = 6;
    key.vertices = 3;
    key.up_axis = 'z';
    key.scene_size = 52498;
    key.scene_crc = 0x01020304u;
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cache_path = ScratchFile(".dgshc");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::vector<unsigned char> content(data + 1, data + size);
    FILE* file = fopen(cache_path.c_str(), "wb");
    Check(file != nullptr, "cannot write the cache file");
    if (!content.empty()) fwrite(content.data(), 1, content.size(), file);
    fclose(file);

    GlossyCacheKey key = SmallRun();
    if ((data[0] & 1) != 0 && content.size() >= GLOSSY_CACHE_HEADER_BYTES) {
        const uint64_t bands = LoadLittleEndian(content.data() + 12, 4);
        const uint64_t vertices = LoadLittleEndian(content.data() + 36, 8);
        if (bands >= 1 && bands <= 4 && vertices <= 64) {
            key.bands = static_cast<uint32_t>(bands);
            key.vertices = vertices;
        }
    }
    const int coeff_count = static_cast<int>(key.bands * key.bands);
    int64_t found_size = 0;
    const char* field = nullptr;
    const GlossyCacheState state =
        CheckGlossyCache(cache_path, key, coeff_count, &found_size, &field);
    Check((state == GLOSSY_CACHE_MISMATCH) == (field != nullptr), "a mismatch without its field");
    FILE* opened = OpenGlossyCache(cache_path, key, coeff_count);
    Check((state == GLOSSY_CACHE_FITS) == (opened != nullptr), "check and opening disagree");
    if (!opened) return 0;
    const size_t matrix = GlossyMatrixSize(coeff_count);
    Check(static_cast<int64_t>(content.size()) == GlossyCacheFileSize(key, coeff_count),
          "opened a file of the wrong size");
    unsigned char header[GLOSSY_CACHE_HEADER_BYTES];
    EncodeGlossyCacheHeader(key, header);
    Check(memcmp(header, content.data(), sizeof header) == 0, "opened a file of another header");
    std::vector<double> values(static_cast<size_t>(key.vertices) * matrix);
    Check(ReadGlossyMatrices(opened, values.data(), static_cast<size_t>(key.vertices), coeff_count),
          "a fitting file did not read");
    double extra = 0;
    Check(!ReadGlossyMatrices(opened, &extra, 1, 1), "read beyond the file's end");
    fclose(opened);
    for (size_t k = 0; k < values.size(); ++k) {
        const uint64_t bits =
            LoadLittleEndian(content.data() + GLOSSY_CACHE_HEADER_BYTES + 8 * k, 8);
        Check(memcmp(&bits, &values[k], sizeof bits) == 0, "matrix read wrongly");
    }
    return 0;
}
