// fuzz/fuzz_shard_part.cpp: shard part files of arbitrary contents, and arbitrary names found
// beside a cache. The first byte chooses what the run expects: the header of a fixed small run,
// or the one the file itself claims when its slice is small. A part must be read only when it
// is exactly what the run expects, and then exactly as stored; a name must be taken for a part
// only when it is the part's own name.
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/cache.h"
#include "driver/shard_part.h"
#include "fuzz_support.h"

namespace {

std::string part_path;

ShardPartHeader SmallRun() {
    ShardPartHeader h;
    h.pass = 0;
    h.scene_size = 52498;
    h.scene_crc = 0x01020304u;
    h.bands = 2;
    h.samples = 6;
    h.index = 1;
    h.count = 2;
    h.total_pairs = 5;
    h.first_pair = 0;
    h.pair_count = 2;
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    part_path = ScratchFile(".part1of2");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string name(reinterpret_cast<const char*>(data + 1), size - 1);
    int index = 0;
    int count = 0;
    if (ParseShardPartName(name, "s.3ds_4.dushc", &index, &count)) {
        Check(index >= 1 && index <= count && count <= MAX_SHARDS, "shard numbers out of range");
        Check(ShardPartName("s.3ds_4.dushc", index, count) == name, "name taken for another");
    }

    const std::vector<unsigned char> content(data + 1, data + size);
    FILE* file = fopen(part_path.c_str(), "wb");
    Check(file != nullptr, "cannot write the part file");
    if (!content.empty()) fwrite(content.data(), 1, content.size(), file);
    fclose(file);

    ShardPartHeader expected = SmallRun();
    int coeff_count = 4;
    ShardPartHeader claimed;
    if ((data[0] & 1) != 0 && content.size() >= SHARD_PART_HEADER_BYTES &&
        DecodeShardPartHeader(content.data(), &claimed) && claimed.pair_count <= 64) {
        expected = claimed;
        coeff_count = 1 + data[0] / 2 % 16;
    }
    const size_t record_bytes = static_cast<size_t>(coeff_count) * CACHE_BYTES_PER_COEFF;
    std::vector<ShRgb> vectors(static_cast<size_t>(expected.pair_count) * coeff_count);
    std::vector<ShRgb*> handles;
    for (uint64_t p = 0; p < expected.pair_count; ++p) handles.push_back(&vectors[p * coeff_count]);

    const bool checked = CheckShardPart(part_path, expected, coeff_count);
    const bool read = ReadShardPart(part_path, expected, coeff_count, handles.data());
    Check(checked == read, "check and read disagree");
    // The same file as records of raw bytes, as the glossy parts are read.
    std::vector<unsigned char> raw;
    const bool read_raw =
        ReadShardPartRecords(part_path, expected, record_bytes, expected.pair_count,
                             [&raw, record_bytes](uint64_t, const unsigned char* bytes) {
                                 raw.insert(raw.end(), bytes, bytes + record_bytes);
                             });
    Check(read_raw == read &&
              CheckShardPartRecords(part_path, expected, record_bytes, expected.pair_count) == read,
          "the record reader disagrees");
    if (!read) return 0;
    Check(raw.empty() ||
              memcmp(raw.data(), content.data() + SHARD_PART_HEADER_BYTES, raw.size()) == 0,
          "records read wrongly");
    Check(content.size() == SHARD_PART_HEADER_BYTES + expected.pair_count * record_bytes,
          "read a part of the wrong size");
    ShardPartHeader stored;
    Check(DecodeShardPartHeader(content.data(), &stored) && SameShardPartHeader(stored, expected),
          "read a part with another header");
    std::vector<ShRgb> record(static_cast<size_t>(coeff_count));
    for (uint64_t p = 0; p < expected.pair_count; ++p) {
        DecodeCacheRecord(content.data() + SHARD_PART_HEADER_BYTES + p * record_bytes, coeff_count,
                          record.data());
        Check(memcmp(record.data(), handles[p], record_bytes) == 0, "record read wrongly");
    }
    return 0;
}
