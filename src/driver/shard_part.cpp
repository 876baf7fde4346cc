// driver/shard_part.cpp: part files of a run split into shards: names, header, reading.
#include "driver/shard_part.h"

#include <dirent.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "common/little_endian.h"
#include "driver/cache.h"

namespace {

// Eight separate characters rather than a string literal, so there is no terminating zero and
// sizeof MAGIC is exactly the 8 bytes that are written and compared.
const unsigned char MAGIC[8] = {'V', 'L', 'C', 'S', 'H', 'A', 'R', 'D'};
// Decoding accepts this one value only, so raising it makes every part written under the previous
// number unreadable.
const uint32_t FORMAT_VERSION = 1;

// A shard number as it appears in a part's name: 1 to 4 digits, no leading zero, 1..MAX_SHARDS.
// Returns the position after it, or npos.
size_t ParseShardNumber(const std::string& text, size_t at, int* value) {
    // The scan may take a fifth digit, which is how a number that is too long gets noticed: for
    // "12345" end - at reaches 5 and the next line refuses it, instead of reading 1234 and leaving
    // the 5 behind.
    size_t end = at;
    while (end < text.size() && end - at <= 4 && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == at || end - at > 4 || text[at] == '0') return std::string::npos;
    const int number = std::stoi(text.substr(at, end - at));
    if (number > MAX_SHARDS) return std::string::npos;
    *value = number;
    return end;
}

// Opens path for reading when it is a regular file of the header expected and record_count
// records of record_bytes each, nothing more or less. The file is left positioned after the
// header.
FILE* OpenCheckedPart(const std::string& path, const ShardPartHeader& expected,
                      uint64_t record_bytes, uint64_t record_count) {
    // Guards the size computed below against wrapping around; a wrapped size could match a short
    // file. The zero test also keeps the division defined.
    if (record_bytes == 0 || record_count > (UINT64_MAX - SHARD_PART_HEADER_BYTES) / record_bytes) {
        return nullptr;
    }
    const uint64_t size = SHARD_PART_HEADER_BYTES + record_count * record_bytes;
    int64_t found_size = 0;
    FILE* file = OpenRegularFile(path, &found_size);
    if (!file) return nullptr;
    unsigned char bytes[SHARD_PART_HEADER_BYTES];
    ShardPartHeader header;
    // The cheap size test comes first, so a file of the wrong length is refused without being
    // read. Reading the header is also what moves the file to the first record.
    if (static_cast<uint64_t>(found_size) != size ||
        fread(bytes, 1, sizeof bytes, file) != sizeof bytes ||
        !DecodeShardPartHeader(bytes, &header) || !SameShardPartHeader(header, expected)) {
        fclose(file);
        return nullptr;
    }
    return file;
}

// For parts holding one record of coeff_count coefficients per pair, so the record count comes
// from the expected header. A count of zero or less is refused before the cast, which would turn a
// negative one into a huge size.
FILE* OpenCheckedPart(const std::string& path, const ShardPartHeader& expected, int coeff_count) {
    if (coeff_count <= 0) return nullptr;
    return OpenCheckedPart(path, expected,
                           static_cast<uint64_t>(coeff_count) * CACHE_BYTES_PER_COEFF,
                           expected.pair_count);
}

}  // namespace

// Reads the scene once and keeps the outcome in stamp, failures included: a later call with the
// same stamp answers from it without touching the file. Success does not write error, so the
// caller must hand in a stamp whose error is 0.
bool StampSceneFile(const std::string& path, SceneStamp* stamp) {
    if (stamp->known) return stamp->error == 0;
    stamp->known = true;
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) {
        // A failure must be stored as nonzero, or the next call would report it as success.
        stamp->error = errno != 0 ? errno : EIO;
        return false;
    }
    std::vector<unsigned char> buffer(size_t(1) << 20);
    uLong crc = crc32(0L, Z_NULL, 0);
    uint64_t size = 0;
    size_t got;
    // fread returns 0 both at the end and on an error, so ferror has to tell them apart before the
    // file is closed. Size is summed from the bytes read, so it describes the same data as the
    // checksum.
    while ((got = fread(buffer.data(), 1, buffer.size(), file)) > 0) {
        crc = crc32(crc, buffer.data(), static_cast<uInt>(got));
        size += got;
    }
    const bool failed = ferror(file) != 0;
    fclose(file);
    if (failed) {
        stamp->error = EIO;
        return false;
    }
    stamp->size = size;
    stamp->crc = static_cast<uint32_t>(crc);
    return true;
}

// ParseShardPartName reads this form back, so the two must change together. Index 2 of 8 for
// "a.bin" gives "a.bin.part2of8".
std::string ShardPartName(const std::string& cache_path, int index, int count) {
    return cache_path + ".part" + std::to_string(index) + "of" + std::to_string(count);
}

// Index counts from 1 and end is exclusive. Each end equals the next shard's first, so the slices
// cover total without gaps or overlaps: 10 pairs in 3 shards give 0..3, 3..6 and 6..10. With fewer
// pairs than shards some slices are empty.
void ShardSlice(uint64_t total, int index, int count, uint64_t* first, uint64_t* end) {
    // total is a count of pairs held in memory, far below 2^52, so the products cannot wrap.
    *first = total * static_cast<uint64_t>(index - 1) / static_cast<uint64_t>(count);
    *end = total * static_cast<uint64_t>(index) / static_cast<uint64_t>(count);
}

// Fills bytes 0 to 71 at fixed offsets, field by field, so the layout depends neither on struct
// padding nor on the machine's byte order. DecodeShardPartHeader must use the same offsets and
// widths.
void EncodeShardPartHeader(const ShardPartHeader& h, unsigned char* bytes) {
    memcpy(bytes, MAGIC, sizeof MAGIC);
    StoreLittleEndian(FORMAT_VERSION, 4, bytes + 8);
    StoreLittleEndian(h.pass, 4, bytes + 12);
    StoreLittleEndian(h.scene_size, 8, bytes + 16);
    StoreLittleEndian(h.scene_crc, 4, bytes + 24);
    StoreLittleEndian(h.bands, 4, bytes + 28);
    StoreLittleEndian(h.samples, 4, bytes + 32);
    StoreLittleEndian(h.up_axis, 4, bytes + 36);
    StoreLittleEndian(h.index, 4, bytes + 40);
    StoreLittleEndian(h.count, 4, bytes + 44);
    StoreLittleEndian(h.total_pairs, 8, bytes + 48);
    StoreLittleEndian(h.first_pair, 8, bytes + 56);
    StoreLittleEndian(h.pair_count, 8, bytes + 64);
}

// Leaves h untouched when the magic or version differs. Field values are taken as stored;
// OpenCheckedPart compares them with the header it expects.
bool DecodeShardPartHeader(const unsigned char* bytes, ShardPartHeader* h) {
    if (memcmp(bytes, MAGIC, sizeof MAGIC) != 0 ||
        LoadLittleEndian(bytes + 8, 4) != FORMAT_VERSION) {
        return false;
    }
    h->pass = static_cast<uint32_t>(LoadLittleEndian(bytes + 12, 4));
    h->scene_size = LoadLittleEndian(bytes + 16, 8);
    h->scene_crc = static_cast<uint32_t>(LoadLittleEndian(bytes + 24, 4));
    h->bands = static_cast<uint32_t>(LoadLittleEndian(bytes + 28, 4));
    h->samples = static_cast<uint32_t>(LoadLittleEndian(bytes + 32, 4));
    h->up_axis = static_cast<uint32_t>(LoadLittleEndian(bytes + 36, 4));
    h->index = static_cast<uint32_t>(LoadLittleEndian(bytes + 40, 4));
    h->count = static_cast<uint32_t>(LoadLittleEndian(bytes + 44, 4));
    h->total_pairs = LoadLittleEndian(bytes + 48, 8);
    h->first_pair = LoadLittleEndian(bytes + 56, 8);
    h->pair_count = LoadLittleEndian(bytes + 64, 8);
    return true;
}

// A field added to the header must be compared here too, or parts differing only in it would pass
// as equal.
bool SameShardPartHeader(const ShardPartHeader& a, const ShardPartHeader& b) {
    return a.pass == b.pass && a.scene_size == b.scene_size && a.scene_crc == b.scene_crc &&
           a.bands == b.bands && a.samples == b.samples && a.up_axis == b.up_axis &&
           a.index == b.index && a.count == b.count && a.total_pairs == b.total_pairs &&
           a.first_pair == b.first_pair && a.pair_count == b.pair_count;
}

// Writes index and count only on success. The name must match from start to end: for base "a.bin",
// "a.bin.part2of8" gives 2 and 8, while "a.bin.part9of8" and "a.bin.part2of8.tmp" are refused.
bool ParseShardPartName(const std::string& name, const std::string& base, int* index, int* count) {
    const std::string prefix = base + ".part";
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
    int i = 0;
    int n = 0;
    size_t at = ParseShardNumber(name, prefix.size(), &i);
    if (at == std::string::npos || name.compare(at, 2, "of") != 0) return false;
    at = ParseShardNumber(name, at + 2, &n);
    // This also catches a failed second number, since npos never equals the name's size.
    if (at != name.size() || i > n) return false;
    *index = i;
    *count = n;
    return true;
}

// Maps each shard count to the indices found for it, so parts left by runs split differently stay
// apart. Only names are looked at; CheckShardPart tests the contents.
std::map<int, std::set<int>> FindShardParts(const std::string& cache_path) {
    std::map<int, std::set<int>> found;
    const size_t slash = cache_path.rfind('/');
    // The slash is kept so that a file directly under the root gives "/" and not an empty path.
    const std::string dir = slash == std::string::npos ? "." : cache_path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? cache_path : cache_path.substr(slash + 1);
    DIR* listing = opendir(dir.c_str());
    // A directory that cannot be opened gives the same empty result as one without parts.
    if (!listing) return found;
    while (dirent* entry = readdir(listing)) {
        int index = 0;
        int count = 0;
        if (ParseShardPartName(entry->d_name, base, &index, &count)) found[count].insert(index);
    }
    closedir(listing);
    return found;
}

// Tests size and header without reading the records.
bool CheckShardPart(const std::string& path, const ShardPartHeader& expected, int coeff_count) {
    FILE* file = OpenCheckedPart(path, expected, coeff_count);
    if (!file) return false;
    fclose(file);
    return true;
}

// vectors must hold expected.pair_count pointers, each with room for coeff_count entries. Decoding
// goes straight into them, so after a false return some may already be overwritten.
bool ReadShardPart(const std::string& path, const ShardPartHeader& expected, int coeff_count,
                   ShRgb* const* vectors) {
    FILE* file = OpenCheckedPart(path, expected, coeff_count);
    if (!file) return false;
    std::vector<unsigned char> record(static_cast<size_t>(coeff_count) * CACHE_BYTES_PER_COEFF);
    bool ok = true;
    for (uint64_t p = 0; ok && p < expected.pair_count; ++p) {
        ok = fread(record.data(), 1, record.size(), file) == record.size();
        if (ok) DecodeCacheRecord(record.data(), coeff_count, vectors[p]);
    }
    // The size was checked when the file was opened; a file that grew since is not trusted.
    ok = ok && fgetc(file) == EOF && !ferror(file);
    fclose(file);
    return ok;
}

bool CheckShardPartRecords(const std::string& path, const ShardPartHeader& expected,
                           uint64_t record_bytes, uint64_t record_count) {
    FILE* file = OpenCheckedPart(path, expected, record_bytes, record_count);
    if (!file) return false;
    fclose(file);
    return true;
}

// Hands records to take in file order, numbered from 0. One buffer serves them all, so the pointer
// is good only during the call. A false return can follow records already taken, so the caller
// must be ready to discard them.
bool ReadShardPartRecords(const std::string& path, const ShardPartHeader& expected,
                          uint64_t record_bytes, uint64_t record_count,
                          const std::function<void(uint64_t, const unsigned char*)>& take) {
    FILE* file = OpenCheckedPart(path, expected, record_bytes, record_count);
    if (!file) return false;
    bool ok = true;
    std::vector<unsigned char> record;
    // A record too large for memory becomes an ordinary false return, with the file still closed
    // below.
    try {
        record.resize(static_cast<size_t>(record_bytes));
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    for (uint64_t k = 0; ok && k < record_count; ++k) {
        ok = fread(record.data(), 1, record.size(), file) == record.size();
        if (ok) take(k, record.data());
    }
    // fgetc returns EOF on a read error as well, hence the ferror test: only a true end of file
    // right after the last record counts as success.
    ok = ok && fgetc(file) == EOF && !ferror(file);
    fclose(file);
    return ok;
}
