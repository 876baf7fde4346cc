/*
 * Checks how the program reads its command line, from outside and from inside. One table of
 * command lines that end the run serves two tests: the first starts the built binary and compares
 * exit status and text, the second calls ParseArguments in this process and expects the same text
 * without the banner. The usage text is captured from PrintUsage at start-up and is also held
 * against the options table of the README. Accepted values are tested through ParseForTest, which
 * resets the global settings, parses into them and returns a copy, so one test does not see the
 * values of another.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/settings.h"
#include "support/run_binary.h"

namespace {

// The classic usage text, which -? prints unchanged before the further options.
const char CLASSIC_USAGE[] =
    "\n Usage: Velucast [options]\n\n"
    " Example: Velucast -b 5 -s 100 -3ds test.3ds -hdr test.hdr\n\n"
    " Options:\n"
    "  -w/--width       integer      width of the output image\n"
    "  -h/--height      integer      height of the output image\n"
    "  -s/--samples     integer      number of samples (in one dimension)\n"
    "  -b/--bands       integer      number of bands\n"
    "  -hdr/--hdr       string       input hdr image filename\n"
    "  -hs/--hdrscale   float        scale the intensity of the input HDR image\n"
    "  -dm/--directmode              Force direct display mode\n"
    "  -3ds/--3ds       string       input 3ds filename\n"
    "  -nd/--nodisplay               Only calculate SH coefficients (no display)\n"
    "  -nc/--nocache                 do not try to read cached SH coefficients\n"
    "  -v/--verbose                  verbose mode\n"
    "  -?/--help                     this help message\n\n";

// The whole help text: the classic one, then the list of further options (which
// ListsEveryFurtherOptionOfTheReadmeInItsOrder checks against the README).
std::string HelpText() {
    ::testing::internal::CaptureStdout();
    // Captured from stdout because PrintUsage prints its text instead of returning it.
    // Expectations built on it follow a change of the text; the classic part is pinned separately
    // by CLASSIC_USAGE.
    PrintUsage();
    return ::testing::internal::GetCapturedStdout();
}
// Runs before main. USAGE, NO_HDR, NO_3DS and EXIT_CASES build on one another during start-up,
// which within one file happens in the order of definition, so USAGE has to stay above the others.
const std::string USAGE = HelpText();

// A missing file name prints the reason and then the whole help. The HDR name is checked first: a
// run without arguments asks for -hdr, not for -3ds.
const std::string NO_HDR = std::string("\n filename must be specified using the -hdr switch\n") + USAGE;
const std::string NO_3DS = std::string("\n filename must be specified using the -3ds switch\n") + USAGE;

// What follows the three-part start-up banner.
std::string AfterBanner(const std::string& out) {
    const std::string last_banner_line = " 3DS file handling uses lib3ds.\n";
    size_t at = out.find(last_banner_line);
    // The marker occurs in no expected text, so a run without its banner fails the comparison and
    // still shows what it printed.
    if (at == std::string::npos) return "<no banner>" + out;
    return out.substr(at + last_banner_line.size());
}

struct ExitCase {
    std::vector<std::string> args;
    // The status as a parent process sees it: 255 is the low byte of -1 and stands for refusals
    // and for help, while a missing file name ends with 0.
    int status;
    std::string out;  // everything printed after the banner
};

// Arguments are read from left to right and the first refusal or -? ends the run: -s 0 -?
// complains about samples, -? -s 0 prints the help. Unknown arguments are skipped, and an option
// without its value prints the help. 46340 is the largest number whose square fits a signed 32-bit
// int: 46340 x 46340 = 2147395600, but 46341 x 46341 = 2147488281 is above 2147483647. In the last
// row -hdr takes "-3ds" as its file name and a.3ds is skipped, so the scene is missing.
const ExitCase EXIT_CASES[] = {
    {{}, 0, NO_HDR},
    {{"-?"}, 255, USAGE},
    {{"--help"}, 255, USAGE},
    {{"/?"}, 255, USAGE},
    {{"-hdr", "e.hdr", "-3ds", "a.3ds", "-?"}, 255, USAGE},
    {{"-? ", "-?"}, 255, USAGE},
    {{"-s", "0", "-?"}, 255, " number of samples must be strictly positive.\n"},
    {{"-?", "-s", "0"}, 255, USAGE},
    {{"-s", "abc"}, 255, " number of samples must be strictly positive.\n"},
    {{"--samples", "-3"}, 255, " number of samples must be strictly positive.\n"},
    {{"-b", "0"}, 255, " number of bands must be strictly positive.\n"},
    {{"-w", "0"}, 255, " Display width must be strictly positive.\n"},
    {{"--height", "-1"}, 255, " Display height must be strictly positive.\n"},
    {{"-hs", "0.0"}, 255, " HDR scale factor must be strictly positive.\n"},
    {{"-hs", "nan"}, 255, " HDR scale factor must be strictly positive.\n"},
    // Values beyond what the counts can hold are refused, never wrapped.
    {{"-s", "99999999999"}, 255, " number of samples must be at most 46340.\n"},
    {{"-s", "46341"}, 255, " number of samples must be at most 46340.\n"},
    {{"-b", "46341"}, 255, " number of bands must be at most 46340.\n"},
    {{"-w", "2147483648"}, 255, " Display width must be at most 2147483647.\n"},
    {{"-hs", "1e39"}, 255, " HDR scale factor must be a finite number below 3.4e38.\n"},
    {{"-j", "-1"}, 255, " number of threads must be 0 (one per core) or more.\n"},
    {{"--threads", "1025"}, 255, " number of threads must be at most 1024.\n"},
    {{"-j"}, 255, USAGE},
    {{"-pl", "cube"}, 255, " probe layout must be angular or latlong.\n"},
    {{"--probe-layout", "Latlong"}, 255, " probe layout must be angular or latlong.\n"},
    {{"-pl", ""}, 255, " probe layout must be angular or latlong.\n"},
    {{"-pl", "latlong", "-pl", "angular "}, 255, " probe layout must be angular or latlong.\n"},
    {{"-3ds", "a.3ds", "-hdr", "e.hdr", "-pl"}, 255, USAGE},
    {{"-ib", "-1"}, 255, " number of bounces must be 0 or more.\n"},
    {{"--bounces", "101"}, 255, " number of bounces must be at most 100.\n"},
    {{"-ib", "99999999999"}, 255, " number of bounces must be at most 100.\n"},
    {{"-ib"}, 255, USAGE},
    {{"-sd", "0/3"}, 255, " shard must be I/N with 1 <= I <= N <= 4096.\n"},
    {{"-sd", "4/3"}, 255, " shard must be I/N with 1 <= I <= N <= 4096.\n"},
    {{"--shard", "1/4097"}, 255, " shard must be I/N with 1 <= I <= N <= 4096.\n"},
    {{"-sd", "1/99999999999"}, 255, " shard must be I/N with 1 <= I <= N <= 4096.\n"},
    {{"-sd", "3"}, 255, " shard must be I/N with 1 <= I <= N <= 4096.\n"},
    {{"-sd", "1/3x"}, 255, " shard must be I/N with 1 <= I <= N <= 4096.\n"},
    {{"-sd", "1//3"}, 255, " shard must be I/N with 1 <= I <= N <= 4096.\n"},
    {{"-sd", "-1/3"}, 255, " shard must be I/N with 1 <= I <= N <= 4096.\n"},
    {{"-sd", " 1/3"}, 255, " shard must be I/N with 1 <= I <= N <= 4096.\n"},
    {{"-sd", "/"}, 255, " shard must be I/N with 1 <= I <= N <= 4096.\n"},
    {{"-sd", ""}, 255, " shard must be I/N with 1 <= I <= N <= 4096.\n"},
    {{"-sd"}, 255, USAGE},
    {{"-eh", "page.htm"}, 255, " html file must end in .html.\n"},
    {{"--export-html", "page.html "}, 255, " html file must end in .html.\n"},
    {{"-eh", "html"}, 255, " html file must end in .html.\n"},
    {{"-eh", ""}, 255, " html file must end in .html.\n"},
    {{"-eh"}, 255, USAGE},
    {{"-it", "0"}, 255, " import timeout must be between 1 and 86400 seconds.\n"},
    {{"--import-timeout", "86401"}, 255, " import timeout must be between 1 and 86400 seconds.\n"},
    {{"-it", "99999999999999999999"},
     255,
     " import timeout must be between 1 and 86400 seconds.\n"},
    {{"-it", "-5"}, 255, " import timeout must be between 1 and 86400 seconds.\n"},
    {{"-it", "+5"}, 255, " import timeout must be between 1 and 86400 seconds.\n"},
    {{"-it", "5s"}, 255, " import timeout must be between 1 and 86400 seconds.\n"},
    {{"-it", "2.5"}, 255, " import timeout must be between 1 and 86400 seconds.\n"},
    {{"-it", " 5"}, 255, " import timeout must be between 1 and 86400 seconds.\n"},
    {{"-it", ""}, 255, " import timeout must be between 1 and 86400 seconds.\n"},
    {{"-it"}, 255, USAGE},
    // The refinement's values name files, so they are read whole.
    {{"-sub", "0"}, 255, " subdivision length must be a positive number.\n"},
    {{"--subdivide", "-0.5"}, 255, " subdivision length must be a positive number.\n"},
    {{"-sub", "0.5x"}, 255, " subdivision length must be a positive number.\n"},
    {{"-sub", " 0.5"}, 255, " subdivision length must be a positive number.\n"},
    {{"-sub", ""}, 255, " subdivision length must be a positive number.\n"},
    {{"-sub", "inf"}, 255, " subdivision length must be a positive number.\n"},
    {{"-sub", "nan"}, 255, " subdivision length must be a positive number.\n"},
    {{"-sub", "1e999"}, 255, " subdivision length must be a positive number.\n"},
    {{"-sub"}, 255, USAGE},
    {{"-ad", "0"}, 255, " adaptive threshold must be a positive number.\n"},
    {{"--adaptive", "0.1 "}, 255, " adaptive threshold must be a positive number.\n"},
    {{"-ad", "-inf"}, 255, " adaptive threshold must be a positive number.\n"},
    {{"-adl", "0"}, 255, " adaptive levels must be between 1 and 16.\n"},
    {{"-adl", "17"}, 255, " adaptive levels must be between 1 and 16.\n"},
    {{"--adaptive-levels", "4x"}, 255, " adaptive levels must be between 1 and 16.\n"},
    {{"-adl", "+4"}, 255, " adaptive levels must be between 1 and 16.\n"},
    {{"-adl", "99999999999999999999"}, 255, " adaptive levels must be between 1 and 16.\n"},
    {{"-adl", ""}, 255, " adaptive levels must be between 1 and 16.\n"},
    {{"-me", "0"}, 255, " minimum edge length must be a positive number.\n"},
    {{"--min-edge", "1e-3m"}, 255, " minimum edge length must be a positive number.\n"},
    {{"-me", "nan"}, 255, " minimum edge length must be a positive number.\n"},
    {{"-3ds", "a.3ds", "-hdr", "e.hdr", "-ad", "0.1", "-sd", "1/2"},
     255,
     " --adaptive cannot be used with --shard.\n"},
    {{"-3ds", "a.3ds", "-hdr"}, 255, USAGE},
    {{"-s"}, 255, USAGE},
    // The light's options are refused before any file is looked at.
    {{"-lr", ""}, 255, " light rotation must be YAW or YAW,PITCH in degrees.\n"},
    {{"-lr", "30,"}, 255, " light rotation must be YAW or YAW,PITCH in degrees.\n"},
    {{"-lr", ",10"}, 255, " light rotation must be YAW or YAW,PITCH in degrees.\n"},
    {{"-lr", "1,2,3"}, 255, " light rotation must be YAW or YAW,PITCH in degrees.\n"},
    {{"-lr", "inf"}, 255, " light rotation must be YAW or YAW,PITCH in degrees.\n"},
    {{"-lr", "nan"}, 255, " light rotation must be YAW or YAW,PITCH in degrees.\n"},
    {{"-lr", "0x10"}, 255, " light rotation must be YAW or YAW,PITCH in degrees.\n"},
    {{"-lr", "1e999"}, 255, " light rotation must be YAW or YAW,PITCH in degrees.\n"},
    {{"-lr", " 10"}, 255, " light rotation must be YAW or YAW,PITCH in degrees.\n"},
    {{"-lr", "10, 5"}, 255, " light rotation must be YAW or YAW,PITCH in degrees.\n"},
    {{"--light-rotation", "10deg"}, 255, " light rotation must be YAW or YAW,PITCH in degrees.\n"},
    {{"-lr", "-"}, 255, " light rotation must be YAW or YAW,PITCH in degrees.\n"},
    {{"-rl", "5,-inf"}, 255, " render light rotation must be YAW or YAW,PITCH in degrees.\n"},
    {{"--render-light-rotation", "a"},
     255,
     " render light rotation must be YAW or YAW,PITCH in degrees.\n"},
    {{"-lr"}, 255, USAGE},
    {{"-lw", "Hann"}, 255, " light window must be none, hann or lanczos.\n"},
    {{"--light-window", ""}, 255, " light window must be none, hann or lanczos.\n"},
    {{"-lw", "lanczos "}, 255, " light window must be none, hann or lanczos.\n"},
    {{"-3ds", "a.3ds", "-hdr", "e.hdr", "-rp", "1"},
     255,
     " render probe must be between 0 and 0.\n"},
    {{"-3ds", "a.3ds", "-hdr", "e.hdr", "-ap", "f.hdr", "-rp", "2", "-r", "a.png"},
     255,
     " render probe must be between 0 and 1.\n"},
    {{"-3ds", "a.3ds", "-hdr", "e.hdr", "--render-probe", "-1"},
     255,
     " render probe must be between 0 and 0.\n"},
    {{"-3ds", "a.3ds", "-hdr", "e.hdr", "-rp", "1x"},
     255,
     " render probe must be between 0 and 0.\n"},
    {{"-3ds", "a.3ds", "-hdr", "e.hdr", "-rp", ""},
     255,
     " render probe must be between 0 and 0.\n"},
    {{"-3ds", "a.3ds", "-hdr", "e.hdr", "-rp", "99999999999999999999"},
     255,
     " render probe must be between 0 and 0.\n"},
    // -rp is checked once every probe is named, so a later -ap counts.
    {{"-rp", "1", "-3ds", "a.3ds", "-hdr", "e.hdr"},
     255,
     " render probe must be between 0 and 0.\n"},
    {{"-ap"}, 255, USAGE},
    {{"--hel", "-help", "-H", "--Bands", "-nd2"}, 0, NO_HDR},
    {{"x.hdr", "test.3ds"}, 0, NO_HDR},
    {{"-hdr", "e.hdr"}, 0, NO_3DS},
    {{"-3ds", "a.3ds"}, 0, NO_HDR},
    {{"-hdr", "-3ds", "a.3ds"}, 0, NO_3DS},
};

TEST(CommandLineTest, EndsWithTheRightTextAndStatus) {
    for (const ExitCase& c : EXIT_CASES) {
        std::string name;
        for (const std::string& a : c.args) name += a + " ";
        SCOPED_TRACE(name);
        RunResult r = RunBinary(VELUCAST_BINARY, c.args);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.out, AfterBanner(r.out));
    }
}

// The names in the first cell of each row of the README's options table, in table order.
std::vector<std::vector<std::string>> ReadmeOptionRows() {
    // The header row switches in_table on, and the first later line that does not start with a bar
    // ends the reading, so a single table is read. If the file cannot be opened, the result is
    // empty.
    std::ifstream in(README_FILE);
    std::vector<std::vector<std::string>> rows;
    std::string line;
    bool in_table = false;
    while (std::getline(in, line)) {
        if (line.rfind("| option | value | meaning |", 0) == 0) {
            in_table = true;
            continue;
        }
        if (!in_table) continue;
        if (line.empty() || line[0] != '|') break;
        // The cell is the text between the first two bars. The loop then collects what stands
        // between pairs of backticks, so a cell naming -j and --threads yields these two.
        const std::string cell = line.substr(1, line.find('|', 1) - 1);
        std::vector<std::string> names;
        for (size_t at = cell.find('`'); at != std::string::npos;) {
            const size_t end = cell.find('`', at + 1);
            names.push_back(cell.substr(at + 1, end - at - 1));
            at = cell.find('`', end + 1);
        }
        // The row of dashes under the header has no names and is dropped here.
        if (!names.empty()) rows.push_back(names);
    }
    return rows;
}

// Every option of the README's table that the classic usage text does not name has one line
// after " Further options:", in table order, written short/long; a row naming a classic option
// lists only its aliases and gets none.
TEST(CommandLineTest, ListsEveryFurtherOptionOfTheReadmeInItsOrder) {
    const std::string further_head = " Further options:\n";
    // Pins the classic text to the start of the help with the new heading right behind it. The
    // offsets used below rely on that.
    ASSERT_EQ(std::string(CLASSIC_USAGE) + further_head,
              USAGE.substr(0, strlen(CLASSIC_USAGE) + further_head.size()));
    std::vector<std::string> expected;
    const auto rows = ReadmeOptionRows();
    // A README that cannot be opened, or whose header row has changed, gives no rows; this stops
    // the test there with a clear message.
    ASSERT_GT(rows.size(), 10u) << "no options table in " << README_FILE;
    for (const auto& names : rows) {
        // The classic text writes an option as two spaces, short name, slash, long name, space. So
        // -s is looked up with spaces before and a slash after it, --samples with a slash before
        // and a space after it, and neither matches inside a longer name. One classic name is
        // enough to mark the whole row.
        bool classic = false;
        for (const std::string& n : names)
            classic |= std::string(CLASSIC_USAGE).find("  " + n + "/") != std::string::npos ||
                       std::string(CLASSIC_USAGE).find("/" + n + " ") != std::string::npos;
        if (classic) continue;
        std::string joined;
        for (const std::string& n : names) joined += (joined.empty() ? "" : "/") + n;
        expected.push_back(joined);
    }
    std::istringstream list(USAGE.substr(strlen(CLASSIC_USAGE) + further_head.size()));
    std::vector<std::string> listed;
    std::string line;
    // Reading stops at the empty line that closes the list. Without such a line the stream would
    // run to its end and the last check would fail.
    while (std::getline(list, line) && !line.empty()) {
        SCOPED_TRACE(line);
        ASSERT_EQ("  ", line.substr(0, 2));
        const size_t name_end = line.find(' ', 2);
        // What the option does follows its name on the same line.
        ASSERT_NE(std::string::npos, line.find_first_not_of(' ', name_end));
        listed.push_back(line.substr(2, name_end - 2));
    }
    EXPECT_EQ(expected, listed);
    // After the empty line the stream should stand at the very end, so its position plus the
    // length of the skipped head equals the size of the whole text. Anything printed after the
    // list breaks the equality.
    EXPECT_EQ(USAGE.size(),
              static_cast<size_t>(list.tellg()) + strlen(CLASSIC_USAGE) + further_head.size())
        << "the list ends with one empty line";
}

// The README's table names every option the command line takes, and nothing else.
TEST(CommandLineTest, TheReadmeTableNamesEveryOption) {
    // Sets ignore order and repeats, so what can differ is an option missing from the README or
    // one that the program does not take.
    std::set<std::string> in_readme;
    for (const auto& names : ReadmeOptionRows()) in_readme.insert(names.begin(), names.end());
    const std::vector<std::string> names = OptionNames();
    EXPECT_EQ(in_readme, std::set<std::string>(names.begin(), names.end()));
}

TEST(CommandLineTest, PrintsTheBannerFirst) {
    RunResult r = RunBinary(VELUCAST_BINARY, {"-?"});
    ASSERT_EQ(0u, r.out.find("\n Velucast ("));
    std::string first_line = r.out.substr(1, r.out.find('\n', 1));
    EXPECT_NE(std::string::npos, first_line.find(")"));
    EXPECT_NE(std::string::npos, r.out.find("\n\n RGBE"));
}

// The parse without the run's exits: the same refusals come back as a status, with the same
// text, and only the Settings passed in are written.
TEST(ParseArgumentsTest, ReturnsTheStatusOfEveryRefusalAndWritesOnlyItsSettings) {
    // The global is reset so that the checks at the end, which expect its defaults, show that
    // parsing into a local one leaves it untouched.
    SetDefaultSettings(&settings);
    for (const ExitCase& c : EXIT_CASES) {
        std::string trace;
        for (const std::string& a : c.args) trace += a + " ";
        SCOPED_TRACE(trace);
        std::vector<const char*> argv = {"velucast"};
        for (const std::string& a : c.args) argv.push_back(a.c_str());
        Settings local;
        SetDefaultSettings(&local);
        // An odd start value tells whether status was written: refusals must replace it, and the
        // accepted line further down must leave it alone.
        int status = 12345;
        ::testing::internal::CaptureStdout();
        const bool go_on = ParseArguments(static_cast<int>(argv.size()),
                                          const_cast<char**>(argv.data()), &local, &status);
        EXPECT_EQ(c.out, ::testing::internal::GetCapturedStdout());
        EXPECT_FALSE(go_on);
        // A process reports only the low 8 bits of its status, so the 255 of the table is -1 here,
        // while 0 stays 0.
        EXPECT_EQ(c.status == 255 ? -1 : c.status, status);
    }
    const char* argv[] = {"velucast", "-3ds", "a.3ds", "-hdr", "e.hdr", "-b", "3", "-nd"};
    Settings local;
    SetDefaultSettings(&local);
    int status = 12345;
    EXPECT_TRUE(ParseArguments(8, const_cast<char**>(argv), &local, &status));
    EXPECT_EQ(12345, status);
    EXPECT_EQ("a.3ds", local.scene_file);
    EXPECT_EQ(3, local.bands);
    EXPECT_EQ(1, local.no_display);
    EXPECT_EQ("", settings.scene_file);
    EXPECT_EQ(4, settings.bands);
    EXPECT_EQ(0, settings.no_display);
}

// Puts the two required file names ahead of args, so a case lists just what it tests and can still
// override them. The reset comes before the parse, or values from an earlier test would remain. No
// status comes back, so args must be a line that the program accepts.
Settings ParseForTest(std::vector<const char*> args) {
    std::vector<const char*> argv = {"velucast", "-3ds", "scene.3ds", "-hdr", "probe.hdr"};
    argv.insert(argv.end(), args.begin(), args.end());
    SetDefaultSettings(&settings);
    ParseCommandLine(static_cast<int>(argv.size()), const_cast<char**>(argv.data()));
    return settings;
}

struct ValueCase {
    std::vector<const char*> args;
    int samples;
    int bands;
    float hdr_scale;
};

// These numbers are read up to the first character that does not belong to them: 12abc is 12 and
// 2x is 2. Shards, timeouts and subdivision lengths are stricter; EXIT_CASES has them refused for
// such a tail. A row's 100, 4 or 0.35 is the default where its arguments give no value.
const ValueCase VALUE_CASES[] = {
    {{"-s", "12abc"}, 12, 4, 0.35f},
    {{"-s", "  +7"}, 7, 4, 0.35f},
    {{"-s", "7", "--samples", "9"}, 9, 4, 0.35f},
    {{"-b", "5", "-nd", "-nd"}, 100, 5, 0.35f},
    {{"-hs", ".5"}, 100, 4, 0.5f},
    {{"--hdrscale", "2x"}, 100, 4, 2.0f},
    {{"-s", "46340", "-b", "46340"}, 46340, 46340, 0.35f},
};

TEST(ParseCommandLineTest, ReadsNumericPrefixesAndKeepsTheLastValue) {
    for (const ValueCase& c : VALUE_CASES) {
        SCOPED_TRACE(c.args[0] + std::string(" ") + c.args[1]);
        Settings got = ParseForTest(c.args);
        EXPECT_EQ(c.samples, got.samples);
        EXPECT_EQ(c.bands, got.bands);
        EXPECT_EQ(c.hdr_scale, got.hdr_scale);
    }
}

TEST(ParseCommandLineTest, DefaultsAreTheDocumentedOnes) {
    Settings got = ParseForTest({});
    // Comparing bits pins the exact float: 0.35 is 1.4 x 2^-2, and the nearest float to it is
    // 0x3EB33333. memcpy reads the bits without breaking the aliasing rules.
    uint32_t bits;
    memcpy(&bits, &got.hdr_scale, sizeof bits);
    EXPECT_EQ(0x3EB33333u, bits);
    EXPECT_EQ(4, got.bands);
    EXPECT_EQ(100, got.samples);
    EXPECT_EQ(800, got.width);
    EXPECT_EQ(600, got.height);
    EXPECT_EQ(0, got.direct_mode + got.no_display + got.no_cache + got.verbose);
    // The counts are squares: 100 samples per dimension give 10000, and 4 bands give 16
    // coefficients.
    DeriveCounts(&got);
    EXPECT_EQ(10000, got.sample_count);
    EXPECT_EQ(16, got.coeff_count);
}

// 0 is valid here, unlike for samples and bands, and is stored as 0 rather than as a number of
// cores. 1024 is the top of the range; EXIT_CASES has 1025 refused.
TEST(ParseCommandLineTest, TakesAThreadCountOfZeroOrMoreOneByDefault) {
    EXPECT_EQ(1, ParseForTest({}).threads);
    EXPECT_EQ(0, ParseForTest({"-j", "0"}).threads);
    EXPECT_EQ(6, ParseForTest({"--threads", "6"}).threads);
    EXPECT_EQ(5, ParseForTest({"-j", "3", "-j", "5x"}).threads);
    EXPECT_EQ(1024, ParseForTest({"-j", "1024"}).threads);
}

TEST(ParseCommandLineTest, TakesAProbeLayoutAngularByDefault) {
    EXPECT_EQ(PROBE_ANGULAR, ParseForTest({}).probe_layout);
    EXPECT_EQ(PROBE_LATLONG, ParseForTest({"-pl", "latlong"}).probe_layout);
    EXPECT_EQ(PROBE_LATLONG, ParseForTest({"--probe-layout", "latlong"}).probe_layout);
    EXPECT_EQ(PROBE_ANGULAR,
              ParseForTest({"-pl", "latlong", "--probe-layout", "angular"}).probe_layout);
}

// Text without a number reads as 0. For bounces that is a permitted value, so abc is accepted,
// whereas -s abc is refused because 0 samples are not allowed.
TEST(ParseCommandLineTest, TakesZeroToAHundredBouncesNoneByDefault) {
    EXPECT_EQ(0, ParseForTest({}).bounces);
    EXPECT_EQ(0, ParseForTest({"-ib", "abc"}).bounces);
    EXPECT_EQ(3, ParseForTest({"--bounces", "3"}).bounces);
    EXPECT_EQ(100, ParseForTest({"-ib", "2", "-ib", "100x"}).bounces);
}

// Index and count start at 1, so 0 and 0 in Settings mean that no shard was asked for. A shard
// sets no_display by itself; no case here passes -nd.
TEST(ParseCommandLineTest, TakesAShardAsIOfNAndMakesItANoDisplayRun) {
    const struct {
        std::vector<const char*> args;
        int index, count;
    } cases[] = {
        {{}, 0, 0},
        {{"-sd", "1/1"}, 1, 1},
        {{"--shard", "2/3"}, 2, 3},
        {{"-sd", "4096/4096"}, 4096, 4096},
        {{"-sd", "1/2", "--shard", "3/5"}, 3, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "none" : c.args.back());
        Settings got = ParseForTest(c.args);
        EXPECT_EQ(c.index, got.shard_index);
        EXPECT_EQ(c.count, got.shard_count);
        EXPECT_EQ(c.count > 0 ? 1 : 0, got.no_display);
    }
}

// 0 stands for no timeout and cannot be given as a value, since the option's range starts at 1.
// 030 is read as decimal 30, not as octal 24.
TEST(ParseCommandLineTest, TakesAnImportTimeoutOfWholeSecondsNoneByDefault) {
    EXPECT_EQ(0, ParseForTest({}).import_timeout);
    EXPECT_EQ(1, ParseForTest({"-it", "1"}).import_timeout);
    EXPECT_EQ(86400, ParseForTest({"--import-timeout", "86400"}).import_timeout);
    EXPECT_EQ(30, ParseForTest({"-it", "7", "-it", "030"}).import_timeout);
}

TEST(ParseCommandLineTest, TakesTheLightsRotationWindowAndProbes) {
    Settings got = ParseForTest({});
    EXPECT_EQ(0, got.light_window);
    EXPECT_EQ(0, got.light_options_given);
    EXPECT_TRUE(got.added_probes.empty());

    // Angles are kept as given: 720,400 is not brought back into one turn. A yaw alone leaves the
    // pitch at 0. The windows are numbered none 0, hann 1 and lanczos 2. light_options_given
    // becomes 1 even when -lw none puts the window back to its default.
    const struct {
        std::vector<const char*> args;
        double yaw, pitch;
        int window;
    } cases[] = {
        {{"-lr", "30"}, 30, 0, 0},
        {{"--light-rotation", "-15.5,1e1"}, -15.5, 10, 0},
        {{"-lr", "+.5,-0"}, 0.5, 0, 0},
        {{"-lr", "720,400"}, 720, 400, 0},
        {{"-lw", "hann"}, 0, 0, 1},
        {{"--light-window", "lanczos", "-lr", "1,2"}, 1, 2, 2},
        {{"-lw", "hann", "-lw", "none"}, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        got = ParseForTest(c.args);
        EXPECT_EQ(c.yaw, got.light_yaw);
        EXPECT_EQ(c.pitch, got.light_pitch);
        EXPECT_EQ(c.window, got.light_window);
        EXPECT_EQ(1, got.light_options_given);
    }

    // Each render takes the -rl and -rp before it; before any -rl, the -lr rotation wherever
    // it stands.
    got = ParseForTest({"-ap",         "b.hdr", "-r",    "a.png", "-rl",
                        "90,45",       "-rp",   "2",     "-r",    "b.png",
                        "--add-probe", "c.exr", "-rp",   "0",     "--render-light-rotation",
                        "5",           "-r",    "c.png", "-lr",   "10,20"});
    ASSERT_EQ(3u, got.renders.size());
    EXPECT_EQ((std::vector<std::string>{"b.hdr", "c.exr"}), got.added_probes);
    // Rows are yaw, pitch and probe. a.png stands before any -rl, so it takes 10,20 from the -lr
    // at the end, and probe 0. b.png follows -rl 90,45 and -rp 2. For c.png, -rl 5 replaces both
    // angles, so the pitch is 0 and not the earlier 45. -rp 2 is accepted although one probe had
    // been added by then, because c.exr later widens the range to 0 to 2.
    const double expected[3][3] = {{10, 20, 0}, {90, 45, 2}, {5, 0, 0}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(expected[i][0], got.renders[i].light_yaw) << i;
        EXPECT_EQ(expected[i][1], got.renders[i].light_pitch) << i;
        EXPECT_EQ(expected[i][2], got.renders[i].probe) << i;
    }
}

// The value is taken without a look at its form, so -hdr swallows -v as a file name and verbose
// stays 0. The second -3ds replaces a.3ds as well as the name that ParseForTest puts in front.
TEST(ParseCommandLineTest, AValueOptionConsumesTheNextArgumentWhateverItIs) {
    Settings got = ParseForTest({"-3ds", "a.3ds", "-3ds", "b.3ds", "-hdr", "-v"});
    EXPECT_EQ("b.3ds", got.scene_file);
    EXPECT_EQ("-v", got.hdr_file);
    EXPECT_EQ(0, got.verbose);
}

// 5000 characters is more than Linux's PATH_MAX of 4096, so a path buffer of that size would cut
// the name. The options behind it must still be read.
TEST(ParseCommandLineTest, KeepsLongPathsWhole) {
    std::string long_path(5000, 'p');
    Settings got = ParseForTest({"-3ds", long_path.c_str(), "-dm", "-v", "-nc"});
    EXPECT_EQ(long_path, got.scene_file);
    EXPECT_EQ(1, got.direct_mode);
    EXPECT_EQ(1, got.verbose);
    EXPECT_EQ(1, got.no_cache);
}

}  // namespace

TEST(ParseCommandLineTest, TakesTheRefinementOptionsAndNamesTheirFilesPlainly) {
    const struct {
        std::vector<const char*> args;
        std::string variant;
        std::string note;  // printed after the banner
    } cases[] = {
        {{}, "", ""},
        {{"-sub", "0.5"}, "sub0.5", ""},
        {{"-sub", ".5"}, "sub0.5", ""},
        {{"-sub", "1e-5"}, "sub0.00001", ""},
        {{"-sub", "2.50"}, "sub2.5", ""},
        {{"-sub", "1e21"}, "sub1000000000000000000000", ""},
        {{"-sub", "0.1", "-ad", "0.01"}, "sub0.1_ad0.01x4", ""},
        {{"-ad", "1E-2", "-adl", "16", "-me", "0.002"}, "ad0.01x16_me0.002", ""},
        {{"-me", "0.002", "-ad", "0.25"}, "ad0.25x4_me0.002", ""},
        // Without -ad the levels and the minimum edge change nothing.
        {{"-sub", "3", "-adl", "2", "-me", "1"},
         "sub3",
         " Note: -adl and -me apply only with -ad.\n"},
        {{"-adl", "7"}, "", " Note: -adl and -me apply only with -ad.\n"},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const char* a : c.args) trace += std::string(a) + " ";
        SCOPED_TRACE(trace);
        ::testing::internal::CaptureStdout();
        Settings got = ParseForTest(c.args);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.variant, RefinementVariant(got));
        // ParseCommandLine prints no banner itself, so the banner's last line is put in front for
        // AfterBanner to cut off again. What remains is the note, or nothing.
        EXPECT_EQ(c.note, AfterBanner(" 3DS file handling uses lib3ds.\n" + out));
    }
    // The text has to be the shortest decimal that reads back as the same double, written without
    // an exponent. 0.1 therefore stays 0.1, while 0.1 + 0.2 lies just beside 0.3 and needs 17
    // digits to be told apart from it.
    EXPECT_EQ("0.1", PlainDecimal(0.1));
    EXPECT_EQ("123.456", PlainDecimal(123.456));
    EXPECT_EQ("0.000000000000000000001", PlainDecimal(1e-21));
    EXPECT_EQ("5", PlainDecimal(5.0));
    EXPECT_EQ("0.30000000000000004", PlainDecimal(0.1 + 0.2));
}
