// Part files of shard runs: their names, slices, header and reader.
#include "driver/shard_part.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "driver/cache.h"
#include "support/files.h"

namespace {

// Each name is parsed against one cache name. Refused are numbers with a leading zero or a sign,
// an index of 0 or above the count, a count above 4096, and anything before or after the exact
// pattern.
TEST(ShardPartNameTest, MatchesOnlyTheCachesOwnPartsWithStrictNumbers) {
    const std::string base = "scene.3ds_4.dushc";
    struct Case {
        std::string name;
        int index;  // 0: not a part of this cache
        int count;
    };
    const Case cases[] = {
        {"scene.3ds_4.dushc.part1of3", 1, 3},
        {"scene.3ds_4.dushc.part3of3", 3, 3},
        {"scene.3ds_4.dushc.part4096of4096", 4096, 4096},
        {"scene.3ds_4.dushc.part12of400", 12, 400},
        {"scene.3ds_4.dushc.part4of3", 0, 0},
        {"scene.3ds_4.dushc.part0of3", 0, 0},
        {"scene.3ds_4.dushc.part01of3", 0, 0},
        {"scene.3ds_4.dushc.part1of03", 0, 0},
        {"scene.3ds_4.dushc.part1of4097", 0, 0},
        {"scene.3ds_4.dushc.part1of00004", 0, 0},
        {"scene.3ds_4.dushc.part1of3.123.tmp", 0, 0},  // a part still being written
        {"scene.3ds_4.dushc.part1of", 0, 0},
        {"scene.3ds_4.dushc.part1", 0, 0},
        {"scene.3ds_4.dushc.part", 0, 0},
        {"scene.3ds_4.dushc.part+1of3", 0, 0},
        {"scene.3ds_4.dushc.part1of3 ", 0, 0},
        {"scene.3ds_4.dsshc.part1of3", 0, 0},   // the other pass
        {"xscene.3ds_4.dushc.part1of3", 0, 0},  // another scene
        {"scene.3ds_44.dushc.part1of3", 0, 0},
        {"scene.3ds_4.dushc", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at -1, which no row expects, so a parser that reports a match without setting the
        // numbers is caught.
        int index = -1;
        int count = -1;
        const bool matched = ParseShardPartName(c.name, base, &index, &count);
        EXPECT_EQ(c.index != 0, matched);
        if (matched) {
            EXPECT_EQ(c.index, index);
            EXPECT_EQ(c.count, count);
            // Building the name again from the parsed numbers must give the same text. This is why
            // leading zeros are refused: part01of3 would come back as part1of3, which is a
            // different file.
            EXPECT_EQ(c.name, ShardPartName(base, index, count));
        }
    }
}

TEST(ShardPartNameTest, FindsThePartsInTheCachesDirectory) {
    const std::string dir = ::testing::TempDir() + "shardnames/";
    // The result is not checked, because the directory may already be there from an earlier run.
    mkdir(dir.c_str(), 0755);
    const char* names[] = {"s.3ds_4.dushc.part1of3", "s.3ds_4.dushc.part3of3",
                           "s.3ds_4.dushc.part2of2", "s.3ds_4.dushc.part02of3",
                           "s.3ds_4.dsshc.part2of3", "s.3ds_4.dushc"};
    for (const char* name : names) WriteFile(dir + name, "x");
    // The result maps each shard count to the indices found for it: part2of2 gives 2 -> {2}, and
    // part1of3 and part3of3 give 3 -> {1, 3}. The name with 02, the part of the other pass and the
    // cache itself add nothing.
    const std::map<int, std::set<int>> expected = {{2, {2}}, {3, {1, 3}}};
    EXPECT_EQ(expected, FindShardParts(dir + "s.3ds_4.dushc"));
    EXPECT_TRUE(FindShardParts(dir + "t.3ds_4.dushc").empty());
    // A directory that does not exist gives an empty result, the same as one without matching
    // names.
    EXPECT_TRUE(FindShardParts(dir + "missing/s.3ds_4.dushc").empty());
    for (const char* name : names) unlink((dir + name).c_str());
}

// Walks the slices in order and requires each to start where the one before ended. The first must
// start at 0 and the last must end at the total, so no pair is left out or computed twice.
TEST(ShardSliceTest, SlicesAreContiguousCoverEveryPairAndDifferByAtMostOne) {
    for (uint64_t total : {0ull, 1ull, 2ull, 7ull, 1293ull, 20000003ull}) {
        for (int count : {1, 2, 3, 7, 4096}) {
            SCOPED_TRACE(std::to_string(total) + " pairs, " + std::to_string(count) + " shards");
            uint64_t expected_first = 0;
            uint64_t smallest = UINT64_MAX;
            uint64_t largest = 0;
            for (int index = 1; index <= count; ++index) {
                uint64_t first = 0;
                uint64_t end = 0;
                ShardSlice(total, index, count, &first, &end);
                ASSERT_EQ(expected_first, first);
                // An empty slice is allowed and needed: with 1 pair and 4096 shards, 4095 of the
                // slices hold nothing.
                ASSERT_LE(first, end);
                smallest = std::min(smallest, end - first);
                largest = std::max(largest, end - first);
                expected_first = end;
            }
            EXPECT_EQ(total, expected_first);
            // For 7 pairs and 3 shards this allows only slices of 2 and 3 pairs, with 3 occurring
            // once.
            EXPECT_LE(largest - smallest, 1u);
        }
    }
}

// Matches the 2 bands in SomeHeader, since the coefficient count is the square of the band count.
const int COEFFS = 4;

// The numbers agree with each other: 8 pairs in 3 shards can be cut at 2 and 5, so shard 2 starts
// at pair 2 and holds 3. The scene size needs more than 32 bits, so a field cut to that width
// would not match.
ShardPartHeader SomeHeader() {
    ShardPartHeader h;
    h.pass = 1;
    h.scene_size = 0x123456789ull;
    h.scene_crc = 0xCAFEF00Du;
    h.bands = 2;
    h.samples = 100;
    h.up_axis = 'y';
    h.index = 2;
    h.count = 3;
    h.total_pairs = 8;
    h.first_pair = 2;
    h.pair_count = 3;
    return h;
}

// A part as a shard run saves it: the header, then each pair's record in the cache layout.
std::string PartBytes(const ShardPartHeader& h, const std::vector<std::vector<ShRgb>>& vectors) {
    std::string bytes(SHARD_PART_HEADER_BYTES, '\0');
    EncodeShardPartHeader(h, reinterpret_cast<unsigned char*>(&bytes[0]));
    for (const std::vector<ShRgb>& v : vectors) {
        std::string record(COEFFS * CACHE_BYTES_PER_COEFF, '\0');
        EncodeCacheRecord(v.data(), COEFFS, reinterpret_cast<unsigned char*>(&record[0]));
        bytes += record;
    }
    return bytes;
}

// Keeps three records to be stored and three zeroed vectors to be read into, one for each pair of
// SomeHeader's slice.
class ReadShardPartTest : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = ::testing::TempDir() + "part_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (int p = 0; p < 3; ++p) {
            // The values need full doubles: -1/3 has no exact binary form and 1e300 is beyond the
            // range of a float, so narrowing on the way to the file or back would show.
            std::vector<ShRgb> v;
            for (int i = 0; i < COEFFS; ++i) v.push_back({p + 0.5, -i / 3.0, 1e300 * p});
            stored_.push_back(v);
        }
        read_.assign(3, std::vector<ShRgb>(COEFFS, ShRgb{0, 0, 0}));
        // The handles point into the vectors of read_, so read_ must have its final size before
        // they are taken and must not be resized later.
        for (auto& v : read_) handles_.push_back(v.data());
    }
    void TearDown() override { unlink(path_.c_str()); }

    bool Read(const ShardPartHeader& expected) {
        return ReadShardPart(path_, expected, COEFFS, handles_.data());
    }

    std::string path_;
    std::vector<std::vector<ShRgb>> stored_, read_;
    std::vector<ShRgb*> handles_;
};

TEST_F(ReadShardPartTest, ReadsTheRecordsOfAnExactPartBitForBit) {
    WriteFile(path_, PartBytes(SomeHeader(), stored_));
    EXPECT_TRUE(CheckShardPart(path_, SomeHeader(), COEFFS));
    ASSERT_TRUE(Read(SomeHeader()));
    for (int p = 0; p < 3; ++p) {
        // Compares the bits, so even 0.0 and -0.0 would count as different.
        EXPECT_EQ(0, memcmp(stored_[p].data(), read_[p].data(), COEFFS * sizeof(ShRgb))) << p;
    }
}

TEST_F(ReadShardPartTest, RefusesAFileOfAnyOtherLength) {
    const std::string bytes = PartBytes(SomeHeader(), stored_);
    for (size_t size = 0; size <= bytes.size() + 1; ++size) {
        if (size == bytes.size()) continue;
        SCOPED_TRACE(size);
        // A shorter size cuts the part, and resize then changes nothing. For the one size beyond
        // the full length, substr returns the whole part and resize adds a single x.
        std::string cut = bytes.substr(0, size);
        cut.resize(size, 'x');
        WriteFile(path_, cut);
        EXPECT_FALSE(CheckShardPart(path_, SomeHeader(), COEFFS));
        EXPECT_FALSE(Read(SomeHeader()));
    }
}

TEST_F(ReadShardPartTest, RefusesAHeaderThatDiffersInAnyField) {
    WriteFile(path_, PartBytes(SomeHeader(), stored_));
    // Each entry changes one field of the expected header while the file stays as it was, so a
    // refusal can come from that field alone. The scene size is changed in bit 40, which a
    // comparison of 32 bits would miss.
    const std::vector<std::function<void(ShardPartHeader*)>> changes = {
        [](ShardPartHeader* h) { h->pass = 0; },
        [](ShardPartHeader* h) { h->scene_size ^= 1ull << 40; },
        [](ShardPartHeader* h) { h->scene_crc ^= 0x80000000u; },
        [](ShardPartHeader* h) { h->bands = 3; },
        [](ShardPartHeader* h) { h->samples = 101; },
        [](ShardPartHeader* h) { h->up_axis = 0; },
        [](ShardPartHeader* h) { h->index = 1; },
        [](ShardPartHeader* h) { h->count = 4; },
        [](ShardPartHeader* h) { h->total_pairs = 9; },
        [](ShardPartHeader* h) { h->first_pair = 3; },
    };
    for (size_t k = 0; k < changes.size(); ++k) {
        SCOPED_TRACE(k);
        ShardPartHeader expected = SomeHeader();
        changes[k](&expected);
        EXPECT_FALSE(Read(expected));
    }
    // Another format version or no magic at all.
    for (size_t at : {size_t(0), size_t(7), size_t(8)}) {
        // The bytes are built afresh for each position, so the file has one flipped bit at a time.
        std::string bytes = PartBytes(SomeHeader(), stored_);
        bytes[at] ^= 1;
        WriteFile(path_, bytes);
        EXPECT_FALSE(Read(SomeHeader())) << at;
    }
}

TEST_F(ReadShardPartTest, RefusesWhatIsNotARegularFile) {
    ASSERT_EQ(0, mkdir(path_.c_str(), 0755));
    EXPECT_FALSE(Read(SomeHeader()));
    // The directory has to go through rmdir, because the unlink in TearDown does not remove
    // directories.
    rmdir(path_.c_str());
    EXPECT_FALSE(Read(SomeHeader()));  // nothing there at all
}

}  // namespace
