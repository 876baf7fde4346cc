/*
 * Checks the transfer cache in isolation: how its files are named and sized, how records are
 * encoded, and how a cache is opened, read or written record by record, and closed. The tests that
 * open a cache use two coefficients, so a record is 48 bytes and the expected file size is a
 * multiple of that. Open and Close capture standard output, which lets a test compare the chosen
 * mode and the exact warning together. Directory listings by name prefix show that unfinished data
 * sits beside the final file and is gone after success, failure or an interrupt.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "driver/cache.h"
#include "support/file_size_limit.h"
#include "support/files.h"

namespace {

// The directory is shared by the tests, so each one uses a file name of its own.
std::string TempPath(const std::string& name) { return ::testing::TempDir() + name; }

// Every file in the directory of path whose name starts with path's file name.
std::vector<std::string> FilesStartingWith(const std::string& path) {
    std::vector<std::string> found;
    // The slash stays with the directory: "/tmp/a.dushc" splits into "/tmp/" and "a.dushc". A
    // directory that cannot be opened gives an empty list.
    const std::string dir = path.substr(0, path.rfind('/') + 1);
    const std::string stem = path.substr(dir.size());
    DIR* listing = opendir(dir.c_str());
    while (dirent* entry = listing ? readdir(listing) : nullptr) {
        if (std::string(entry->d_name).compare(0, stem.size(), stem) == 0) {
            found.push_back(entry->d_name);
        }
    }
    if (listing) closedir(listing);
    return found;
}

// Record r of a two-coefficient vector, distinct in every double.
std::vector<ShRgb> Record(int r) {
    // The values are chosen to expose a lossy format: 1e-300 would become 0 in a float, and -0.0
    // differs from 0.0 only in its sign bit. Record(1) is 1.5, -1.25, 1e-300, 3, 0.25, -0.0.
    return {{r + 0.5, -r - 0.25, r * 1e-300}, {r * 3.0, 1.0 / (r + 3), -0.0}};
}

struct OpenResult {
    CacheMode mode;
    std::string out;
};

// The size is the one a file must have to be read; the 2 is the coefficient count that Record
// supplies.
OpenResult Open(TransferCache* cache, const std::string& path, int64_t size, bool no_cache) {
    ::testing::internal::CaptureStdout();
    OpenTransferCache(cache, path, size, 2, no_cache);
    return {cache->mode, ::testing::internal::GetCapturedStdout()};
}

// With line_open set, a warning starts with a newline to end the unfinished progress line; with
// nothing to report, the output stays empty either way.
std::string Close(TransferCache* cache, bool line_open = false) {
    ::testing::internal::CaptureStdout();
    CloseTransferCache(cache, line_open);
    return ::testing::internal::GetCapturedStdout();
}

// Saves records 0 to count - 1 through a cache opened for computing.
void Save(const std::string& path, int count) {
    TransferCache cache;
    // With no_cache set an existing file is not read, and -2 could not match a file's size in any
    // case.
    ASSERT_EQ(CACHE_WRITE, Open(&cache, path, -2, true).mode);
    for (int r = 0; r < count; ++r) WriteCacheRecord(&cache, Record(r).data());
    ASSERT_EQ("", Close(&cache));
}

TEST(CacheFileNameTest, AppendsBandsAndExtensionToTheScenePath) {
    EXPECT_EQ("test.3ds_4.dushc", CacheFileName("test.3ds", 4, ".dushc"));
    EXPECT_EQ("test.3ds_5.dsshc", CacheFileName("test.3ds", 5, ".dsshc"));
    EXPECT_EQ("../models/room.3DS_12.dushc", CacheFileName("../models/room.3DS", 12, ".dushc"));
}

TEST(CacheFileSizeTest, IsThreeRecordsOf24BytesPerCoefficientPerFace) {
    SceneMesh meshes[3] = {};
    meshes[0].face_count = 2;
    meshes[2].face_count = 3;
    Scene scene = {};
    scene.meshes = meshes;
    scene.mesh_count = 1;
    // Only the first mesh_count meshes count: here 2 x 3 x 16 x 24 = 2304, without the 3 faces of
    // the last mesh.
    EXPECT_EQ(2304, CacheFileSize(scene, 16));
    scene.mesh_count = 3;
    EXPECT_EQ(3 * 5 * 25 * 24, CacheFileSize(scene, 25));
    scene.mesh_count = 0;
    EXPECT_EQ(0, CacheFileSize(scene, 16));
    // Sizes beyond 4 GiB are counted in 64 bits; beyond 64 bits no file can match.
    meshes[0].face_count = 65536;
    scene.mesh_count = 1;
    // The cast comes first so that the whole product, about 1.01e16, is formed in 64 bits.
    EXPECT_EQ(int64_t(3) * 65536 * 2147395600 * 24, CacheFileSize(scene, 2147395600));
    meshes[0].face_count = INT_MAX;
    meshes[1].face_count = INT_MAX;
    meshes[2].face_count = INT_MAX;
    scene.mesh_count = 3;
    // The true size, about 1e21, exceeds the 64-bit maximum of about 9.2e18. The result is -1,
    // which equals no file's size.
    EXPECT_EQ(-1, CacheFileSize(scene, INT_MAX));
}

TEST(CacheRecordTest, StoresLittleEndianDoublesRedGreenBlue) {
    const ShRgb vector[2] = {{1.0, -2.0, 0.5}, {0.0, 1e-310, -0.0}};
    unsigned char bytes[48];
    EncodeCacheRecord(vector, 2, bytes);
    const unsigned char one[8] = {0, 0, 0, 0, 0, 0, 0xF0, 0x3F};
    const unsigned char minus_two[8] = {0, 0, 0, 0, 0, 0, 0x00, 0xC0};
    const unsigned char negative_zero[8] = {0, 0, 0, 0, 0, 0, 0, 0x80};
    EXPECT_EQ(0, memcmp(one, bytes, 8));
    EXPECT_EQ(0, memcmp(minus_two, bytes + 8, 8));
    // Byte 40 starts the sixth double, the blue of the second coefficient. Bytes are compared
    // because == treats 0.0 and -0.0 as equal.
    EXPECT_EQ(0, memcmp(negative_zero, bytes + 40, 8));
    ShRgb back[2];
    DecodeCacheRecord(bytes, 2, back);
    EXPECT_EQ(0, memcmp(vector, back, sizeof vector));
}

TEST(TransferCacheTest, ReadsBackWhatItSavedOnlyWhenTheSizeFits) {
    const std::string path = TempPath("roundtrip.3ds_2.dushc");
    Save(path, 3);
    EXPECT_EQ(3u * 48, ReadFile(path).size());
    EXPECT_EQ(std::vector<std::string>{"roundtrip.3ds_2.dushc"}, FilesStartingWith(path));

    TransferCache cache;
    OpenResult opened = Open(&cache, path, 3 * 48, false);
    ASSERT_EQ(CACHE_READ, opened.mode);
    EXPECT_EQ("", opened.out);
    for (int r = 0; r < 3; ++r) {
        // Filled with 7, which no record contains, so a value that was not read would show.
        std::vector<ShRgb> got(2, ShRgb{7, 7, 7});
        ASSERT_TRUE(ReadCacheRecord(&cache, got.data()));
        std::vector<ShRgb> want = Record(r);
        EXPECT_EQ(0, memcmp(want.data(), got.data(), 48)) << r;
    }
    EXPECT_EQ("", Close(&cache));
}

TEST(TransferCacheTest, ReplacesAFileOfTheWrongSizeOnlyOnceEveryRecordIsWritten) {
    const std::string path = TempPath("wrongsize.3ds_2.dushc");
    WriteFile(path, std::string(100, 'x'));
    TransferCache cache;
    OpenResult opened = Open(&cache, path, 2 * 48, false);
    EXPECT_EQ(CACHE_WRITE, opened.mode);
    EXPECT_EQ(" Warning: cache file " + path + " has 100 bytes instead of 96; recomputing it.\n",
              opened.out);
    WriteCacheRecord(&cache, Record(0).data());
    // Without the flush the record could still sit in the stdio buffer, and the next check would
    // pass even if the old file were being overwritten.
    fflush(cache.file);
    // The old file stays whole until the new one is complete.
    EXPECT_EQ(std::string(100, 'x'), ReadFile(path));
    WriteCacheRecord(&cache, Record(1).data());
    EXPECT_EQ("", Close(&cache, true));
    EXPECT_EQ(96u, ReadFile(path).size());
    EXPECT_EQ(std::vector<std::string>{"wrongsize.3ds_2.dushc"}, FilesStartingWith(path));
}

TEST(TransferCacheTest, NoCacheRecomputesAFileThatWouldFit) {
    const std::string path = TempPath("nocache.3ds_2.dushc");
    Save(path, 1);
    TransferCache cache;
    OpenResult opened = Open(&cache, path, 48, true);
    EXPECT_EQ(CACHE_WRITE, opened.mode);
    EXPECT_EQ("", opened.out);
    WriteCacheRecord(&cache, Record(5).data());
    EXPECT_EQ("", Close(&cache));
    std::vector<ShRgb> want = Record(5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(want.data()), 48), ReadFile(path));
}

TEST(TransferCacheTest, WarnsOnceAndComputesWithoutAFileWhenNoneCanBeMade) {
    const std::string path = TempPath("no/such/dir/x.3ds_2.dushc");
    TransferCache cache;
    OpenResult opened = Open(&cache, path, 48, false);
    EXPECT_EQ(CACHE_NONE, opened.mode);
    EXPECT_EQ(" Warning: cannot create cache file " + path +
                  " (No such file or directory); computing without cache.\n",
              opened.out);
    std::vector<ShRgb> v = Record(1);
    // False tells the caller to compute the vector itself. The write that follows is ignored
    // without a second warning.
    EXPECT_FALSE(ReadCacheRecord(&cache, v.data()));
    WriteCacheRecord(&cache, v.data());
    EXPECT_EQ("", Close(&cache, true));
}

TEST(TransferCacheTest, AFailedWriteLeavesNoFileAndSaysTheCacheWasNotSaved) {
    const std::string path = TempPath("full.3ds_2.dushc");
    // A file left by an earlier run of the tests would spoil the final listing.
    unlink(path.c_str());
    std::string out;
    {
        FileSizeLimit limit(100);
        TransferCache cache;
        // 200 records make 9600 bytes, far over the limit of 100. Writes go on after the first
        // failure, and only closing reports it, once.
        ASSERT_EQ(CACHE_WRITE, Open(&cache, path, 200 * 48, false).mode);
        for (int r = 0; r < 200; ++r) WriteCacheRecord(&cache, Record(r).data());
        out = Close(&cache, true);
    }
    EXPECT_EQ("\n Warning: cache file " + path + " was not saved (File too large).\n", out);
    EXPECT_EQ(std::vector<std::string>{}, FilesStartingWith(path));
}

TEST(TransferCacheTest, AFileCutShortWhileReadingLeavesTheVectorAndStopsReading) {
    const std::string path = TempPath("cut.3ds_2.dushc");
    Save(path, 2);
    TransferCache cache;
    ASSERT_EQ(CACHE_READ, Open(&cache, path, 96, false).mode);
    // The file is cut after its size was accepted on opening: 60 bytes hold record 0 and only 12
    // bytes of record 1. The failed read must leave record 0 in the vector.
    ASSERT_EQ(0, truncate(path.c_str(), 60));
    std::vector<ShRgb> got(2, ShRgb{7, 7, 7});
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(ReadCacheRecord(&cache, got.data()));
    EXPECT_FALSE(ReadCacheRecord(&cache, got.data()));
    EXPECT_EQ("\n Warning: reading cache file " + path +
                  " failed; computing the rest of the pass.\n",
              ::testing::internal::GetCapturedStdout());
    std::vector<ShRgb> want = Record(0);
    EXPECT_EQ(0, memcmp(want.data(), got.data(), 48));
    EXPECT_EQ(CACHE_NONE, cache.mode);
    EXPECT_EQ("", Close(&cache));
}

// Runs in the death test's child process. Leaving with status 1 when the temporary file is missing
// fails the test, which expects death by SIGINT, so the empty listing afterwards proves a removal.
void SaveOneRecordAndInterrupt(const std::string& path) {
    TransferCache cache;
    OpenTransferCache(&cache, path, 96, 2, true);
    WriteCacheRecord(&cache, Record(0).data());
    fflush(cache.file);
    if (FilesStartingWith(path).size() != 1) exit(1);  // the temporary file is there
    raise(SIGINT);
}

TEST(TransferCacheDeathTest, AnInterruptedPassRemovesItsTemporaryFile) {
    const std::string path = TempPath("interrupted.3ds_2.dushc");
    EXPECT_EXIT(SaveOneRecordAndInterrupt(path), ::testing::KilledBySignal(SIGINT), "");
    EXPECT_EQ(std::vector<std::string>{}, FilesStartingWith(path));
}

}  // namespace
