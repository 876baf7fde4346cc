// driver/cache.h: the transfer cache files kept beside the scene, one per transfer pass.
//
// A file is headerless: one record per face corner in mesh, face and corner order, each record
// coeff_count coefficients of three little-endian IEEE-754 doubles (red, green, blue). Its name
// (scene path, band count, pass) is its only key, so another sample count or light probe reuses
// it. A file whose size does not fit the scene and band count is recomputed and replaced.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/sh_rgb.h"
#include "scene/scene.h"

enum CacheMode {
    CACHE_READ,   // every record comes from the file
    CACHE_WRITE,  // every record is computed and saved under a temporary name
    CACHE_NONE,   // every record is computed and nothing is saved
};

struct TransferCache {
    std::string path;       // the cache file's own name
    std::string temp_path;  // where a computing pass writes until it has written every record
    FILE* file = nullptr;
    CacheMode mode = CACHE_NONE;
    int coeff_count = 0;
    int error = 0;  // errno of the first failure while saving; nothing is saved after it
    std::vector<unsigned char> record;  // one record as it is stored in the file
    int64_t written = 0;  // bytes a computing pass has handed to the file
    int64_t pushed = 0;   // of those, the bytes whose writing to the disk has been started
    std::unique_ptr<char[]> buffer;  // the file's buffer: a reading stream's, or a saving pass's
    size_t buffered = 0;             // bytes of a saving pass in the buffer, not yet written
};

const int CACHE_BYTES_PER_COEFF = 24;  // three 8-byte doubles

// scene_file + "_<bands>" + extension, e.g. test.3ds_4.dushc; with a variant (a scene read
// another way than its file alone says, e.g. "upz"), scene_file + "_<variant>_<bands>" +
// extension, e.g. test.gltf_upz_4.dushc. Every cache file name is made here.
std::string CacheFileName(const std::string& scene_file, const std::string& variant, int bands,
                          const char* extension);
std::string CacheFileName(const std::string& scene_file, int bands, const char* extension);
// 3 x (faces of all meshes) x coeff_count x 24 bytes; -1 when that does not fit in 64 bits.
int64_t CacheFileSize(const Scene& scene, int coeff_count);

// Decides, once for the whole pass, whether it reads or computes. Reads when no_cache is off
// and path is a regular file of exactly expected_size bytes; a file of another size is
// reported and recomputed. A computing pass writes to a temporary file in the same directory;
// when that cannot be created it warns and computes without a cache.
void OpenTransferCache(TransferCache* cache, const std::string& path, int64_t expected_size,
                       int coeff_count, bool no_cache);
// Fills vector with the next record. On a failed read it warns, leaves vector unchanged,
// closes the file and switches the cache to CACHE_NONE, so the caller computes the rest.
bool ReadCacheRecord(TransferCache* cache, ShRgb* vector);
// Appends vector as the next record when the pass is saving. A failed write stops the saving
// and removes the temporary file; CloseTransferCache reports it.
void WriteCacheRecord(TransferCache* cache, const ShRgb* vector);
// Ends the pass's use of the file. A saving pass whose records all reached the disk moves its
// temporary file into place; otherwise nothing is left behind and a warning says the cache was
// not saved. line_open: the console line holds a progress line that the warning must not join.
void CloseTransferCache(TransferCache* cache, bool line_open);

// Ends a pass that cannot finish: nothing of its file is left behind, and nothing is printed.
void AbandonTransferCache(TransferCache* cache);

// The same saving for another file than a pass's cache (a shard part), without the cache's
// messages. StartSavingFile opens the temporary file: 0, or the errno of the failure.
int StartSavingFile(TransferCache* cache, const std::string& path, int coeff_count);
// Appends raw bytes when saving; a failure stops the saving as for a record.
void WriteCacheBytes(TransferCache* cache, const void* bytes, size_t size);
// Moves the file into place when every byte reached the disk: 0, or the errno of the first
// failure, in which case nothing is left behind.
int FinishSavingFile(TransferCache* cache);

// The file at path opened for reading when it is a regular file, with its size in *size; null
// otherwise (missing, unreadable, a directory, a pipe).
FILE* OpenRegularFile(const std::string& path, int64_t* size);

// The stored form of a record: coeff_count x (r, g, b), each a little-endian double.
void EncodeCacheRecord(const ShRgb* vector, int coeff_count, unsigned char* bytes);
void DecodeCacheRecord(const unsigned char* bytes, int coeff_count, ShRgb* vector);
