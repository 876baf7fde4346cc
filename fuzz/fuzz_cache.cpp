// fuzz/fuzz_cache.cpp: a transfer pass's cache on arbitrary sizes and contents. The first bytes
// choose the coefficient count, the scene's face count and the options; the rest is the file
// found beside the scene. Whatever the file holds, a pass must either read exactly its records
// or compute every one and leave a complete file, never a partial or temporary one.
#include <sanitizer/common_interface_defs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/cache.h"
#include "fuzz_support.h"

namespace {

std::string cache_path;

// What a computing pass stores at record r: distinct for every value, NaN and infinity included.
double ComputedValue(size_t r, int i, int channel) {
    const double values[] = {0.0, -0.0, 1.0 / 3.0, 1e308, -1e-308, __builtin_inf(), __builtin_nan("")};
    return values[(r * 7 + static_cast<size_t>(i) * 3 + static_cast<size_t>(channel)) % 7] + static_cast<double>(r);
}

bool SameBits(double a, double b) { return memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cache_path = ScratchFile(".3ds_4.dushc");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const int coeff_count = 1 + data[0] % 49;
    const bool no_cache = (data[2] & 1) != 0;
    const bool fit = (data[2] & 2) != 0;  // a file of exactly the size the scene needs
    const bool absent = (data[2] & 4) != 0;
    const size_t record_bytes = static_cast<size_t>(coeff_count) * CACHE_BYTES_PER_COEFF;
    std::vector<unsigned char> content(data + 3, data + size);
    int faces = data[1] % 64;
    if (fit) {
        faces = static_cast<int>(content.size() / (3 * record_bytes));
        content.resize(3 * record_bytes * static_cast<size_t>(faces));
    }

    unlink(cache_path.c_str());
    if (!absent) {
        FILE* file = fopen(cache_path.c_str(), "wb");
        Check(file != nullptr, "cannot write the cache file");
        if (!content.empty()) fwrite(content.data(), 1, content.size(), file);
        fclose(file);
    }

    SceneMesh mesh{};
    mesh.face_count = faces;
    Scene scene{};
    scene.mesh_count = 1;
    scene.meshes = &mesh;
    const int64_t expected = CacheFileSize(scene, coeff_count);
    Check(expected == static_cast<int64_t>(3 * record_bytes * static_cast<size_t>(faces)), "size formula");

    TransferCache cache;
    OpenTransferCache(&cache, cache_path, expected, coeff_count, no_cache);
    const bool reading = cache.mode == CACHE_READ;
    Check(!reading || (!no_cache && !absent && static_cast<int64_t>(content.size()) == expected),
          "read a file that does not fit");

    std::vector<ShRgb> vector(static_cast<size_t>(coeff_count));
    const size_t records = 3 * static_cast<size_t>(faces);
    for (size_t r = 0; r < records; ++r) {
        if (cache.mode == CACHE_READ && ReadCacheRecord(&cache, vector.data())) {
            ShRgb expected_vector[49];
            DecodeCacheRecord(content.data() + r * record_bytes, coeff_count, expected_vector);
            Check(memcmp(expected_vector, vector.data(), record_bytes) == 0, "record read wrongly");
            continue;
        }
        for (int i = 0; i < coeff_count; ++i) {
            vector[i] = ShRgb{ComputedValue(r, i, 0), ComputedValue(r, i, 1), ComputedValue(r, i, 2)};
        }
        WriteCacheRecord(&cache, vector.data());
    }
    CloseTransferCache(&cache, false);

    // No temporary file is ever left beside the scene.
    struct stat info;
    Check(stat((cache_path + "." + std::to_string(getpid()) + ".tmp").c_str(), &info) != 0,
          "temporary file left behind");
    if (!reading) {
        // A computing pass leaves the complete file of what it computed.
        FILE* file = fopen(cache_path.c_str(), "rb");
        Check(file != nullptr, "computed cache missing");
        std::vector<unsigned char> saved(records * record_bytes + 1);
        const size_t got = fread(saved.data(), 1, saved.size(), file);
        fclose(file);
        Check(got == records * record_bytes, "computed cache of the wrong size");
        std::vector<ShRgb> decoded(static_cast<size_t>(coeff_count));
        for (size_t r = 0; r < records; ++r) {
            DecodeCacheRecord(saved.data() + r * record_bytes, coeff_count, decoded.data());
            for (int i = 0; i < coeff_count; ++i) {
                Check(SameBits(decoded[i].r, ComputedValue(r, i, 0)) &&
                          SameBits(decoded[i].g, ComputedValue(r, i, 1)) &&
                          SameBits(decoded[i].b, ComputedValue(r, i, 2)),
                      "computed cache holds other values");
            }
        }
    }
    return 0;
}
