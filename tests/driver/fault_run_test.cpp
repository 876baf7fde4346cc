// Whole runs of the program that meet faults from outside: a run killed in the middle of a
// transfer pass, and scene or probe paths that are not readable files.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "rgbe_writer.h"
#include "scene_writer.h"
#include "support/file_size_limit.h"
#include "support/files.h"
#include "support/run_binary.h"
#include "support/run_dir.h"

namespace {

// A floor of many small faces under a box, so that a pass runs long enough to be killed in.
WriterScene FloorUnderBox() {
    WriterScene scene;
    WriterMesh floor;
    floor.name = "floor";
    AppendGrid(&floor, -2, -2, 2, 2, 0, 24, "");
    WriterMesh box;
    box.name = "box";
    AppendBox(&box, {{-0.5f, -0.5f, 0.5f}}, {{0.5f, 0.5f, 1.0f}}, "");
    scene.meshes = {floor, box};
    WriterCamera camera;
    camera.name = "camera";
    camera.position = {{0, -5, 2}};
    scene.cameras = {camera};
    return scene;
}

class FaultRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = MakeDir();
        WriteFixtures(dir_);
    }

    void TearDown() override {
        for (const std::string& d : dirs_) {
            chmod(d.c_str(), 0755);
            ASSERT_EQ(0, system(("rm -rf '" + d + "'").c_str()));
        }
    }

    std::string MakeDir() {
        std::string pattern = ::testing::TempDir() + "faultrun.XXXXXX";
        EXPECT_NE(nullptr, mkdtemp(&pattern[0]));
        // Readable by the unprivileged user that some runs drop to.
        chmod(pattern.c_str(), 0755);
        dirs_.push_back(pattern + "/");
        return pattern + "/";
    }

    static void WriteFixtures(const std::string& dir) {
        std::vector<float> pixels(16 * 16 * 3);
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = 0.1f + 0.3f * float(i % 5);
        ASSERT_EQ(0, WriteRgbeFile((dir + "probe.hdr").c_str(), pixels.data(), 16, 16, true));
        ASSERT_TRUE(WriteScene3ds((dir + "scene.3ds").c_str(), FloorUnderBox()));
    }

    static std::vector<std::string> Args(const std::string& scene, const std::string& probe) {
        return {"-nd", "-s", "32", "-3ds", scene, "-hdr", probe};
    }

    std::set<std::string> Files(const std::string& dir) const {
        std::set<std::string> names;
        DIR* listing = opendir(dir.c_str());
        while (dirent* entry = listing ? readdir(listing) : nullptr) {
            const std::string name = entry->d_name;
            if (name != "." && name != ".." && name != "scene.3ds" && name != "probe.hdr") {
                names.insert(name);
            }
        }
        if (listing) closedir(listing);
        return names;
    }

    // What an undisturbed run writes, in a directory of its own.
    void ReferenceFiles(std::string* unshadowed, std::string* shadowed) {
        const std::string reference = MakeDir();
        WriteFixtures(reference);
        RunResult clean = RunBinary(VELUCAST_BINARY, Args("scene.3ds", "probe.hdr"), reference);
        ASSERT_EQ(0, clean.status);
        *unshadowed = ReadFile(reference + "scene.3ds_4.dushc");
        *shadowed = ReadFile(reference + "scene.3ds_4.dsshc");
        ASSERT_EQ(3u * (2 * 24 * 24 + 12) * 16 * 24, shadowed->size());
    }

    std::string dir_;
    std::vector<std::string> dirs_;
};

struct KilledRun {
    bool killed;      // ended by our SIGKILL
    std::string out;  // what it printed up to then
};

// Runs the program in dir and kills it with SIGKILL as soon as its output holds after_text
// somewhere after first_text.
KilledRun RunAndKillAt(const std::vector<std::string>& args, const std::string& dir,
                       const std::string& first_text, const std::string& after_text) {
    KilledRun result{false, ""};
    int out_pipe[2];
    if (pipe(out_pipe) != 0) return result;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        close(out_pipe[0]);
        if (chdir(dir.c_str()) != 0) _exit(127);
        std::vector<char*> argv = {const_cast<char*>(VELUCAST_BINARY)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(VELUCAST_BINARY, argv.data());
        _exit(127);
    }
    close(out_pipe[1]);
    char buffer[4096];
    bool sent = false;
    for (;;) {
        const ssize_t n = read(out_pipe[0], buffer, sizeof buffer);
        if (n <= 0) break;
        result.out.append(buffer, static_cast<size_t>(n));
        const size_t first = result.out.find(first_text);
        if (!sent && first != std::string::npos &&
            result.out.find(after_text, first) != std::string::npos) {
            kill(pid, SIGKILL);
            sent = true;
        }
    }
    close(out_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.killed = sent && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    return result;
}

// The end of a long output, for failure messages.
std::string Tail(const std::string& out) { return out.size() > 400 ? out.substr(out.size() - 400) : out; }

const char UNSHADOWED_FILE[] = "scene.3ds_4.dushc";
const char SHADOWED_FILE[] = "scene.3ds_4.dsshc";

TEST_F(FaultRunTest, AKilledRunLeavesNoCacheThatALaterRunReadsAndTheLaterRunIsComplete) {
    std::string unshadowed, shadowed;
    ASSERT_NO_FATAL_FAILURE(ReferenceFiles(&unshadowed, &shadowed));

    const struct {
        const char* pass;
        bool unshadowed_saved;  // the pass before the killed one completed its file
    } cases[] = {{"unshadowed", false}, {"shadowed", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pass);
        for (const std::string& name : Files(dir_)) unlink((dir_ + name).c_str());
        KilledRun killed = RunAndKillAt(Args("scene.3ds", "probe.hdr"), dir_,
                                        std::string("\n SH projecting diffuse ") + c.pass + " transfer function...\n",
                                        "\r Mesh #2 of 2 - face #2 of 1152\t\t");
        ASSERT_TRUE(killed.killed) << Tail(killed.out);
        ASSERT_EQ(std::string::npos, killed.out.find(std::string("diffuse ") + c.pass + " transfer function done"))
            << "the pass ended before the kill; the scene is too small for this machine";

        // The killed pass's file never took the cache's name; only its temporary file is left.
        std::set<std::string> left = Files(dir_);
        EXPECT_EQ(0u, left.count(SHADOWED_FILE));
        EXPECT_EQ(c.unshadowed_saved, left.count(UNSHADOWED_FILE) == 1);
        if (c.unshadowed_saved) {
            EXPECT_EQ(unshadowed, ReadFile(dir_ + UNSHADOWED_FILE));
        }
        for (const std::string& name : left) {
            if (name == UNSHADOWED_FILE) continue;
            EXPECT_EQ(".tmp", name.substr(name.size() - 4)) << name;
        }

        RunResult later = RunBinary(VELUCAST_BINARY, Args("scene.3ds", "probe.hdr"), dir_);
        ASSERT_EQ(0, later.status) << Tail(later.out);
        EXPECT_EQ(c.unshadowed_saved ? 1152u + 12u : 0u, Count(later.out, "\r Reading SH Coeffs for mesh #"));
        EXPECT_EQ(c.unshadowed_saved ? 1152u + 12u : 2u * (1152u + 12u), Count(later.out, " - face #"));
        EXPECT_EQ(unshadowed, ReadFile(dir_ + UNSHADOWED_FILE));
        EXPECT_EQ(shadowed, ReadFile(dir_ + SHADOWED_FILE));
    }
}

// A disk that fills up in the middle of a pass (here a file size limit far below a cache file,
// so that writes fail while records are still being appended).
TEST_F(FaultRunTest, ADiskFullInThePassesWarnsCompletesAndLeavesNoPartialCache) {
    std::string unshadowed, shadowed;
    ASSERT_NO_FATAL_FAILURE(ReferenceFiles(&unshadowed, &shadowed));
    RunResult full;
    {
        FileSizeLimit full_disk(100000);
        full = RunBinary(VELUCAST_BINARY, Args("scene.3ds", "probe.hdr"), dir_);
    }

    EXPECT_EQ(0, full.status);
    EXPECT_EQ(1u, Count(full.out, " Warning: cache file scene.3ds_4.dushc was not saved (File too large).\n"));
    EXPECT_EQ(1u, Count(full.out, " Warning: cache file scene.3ds_4.dsshc was not saved (File too large).\n"));
    EXPECT_EQ(2u * (1152u + 12u), Count(full.out, " - face #"));  // every corner still computed
    EXPECT_NE(std::string::npos, full.out.find("\n Cleaning up memory and exiting...\n"));
    EXPECT_EQ(std::set<std::string>(), Files(dir_));

    RunResult later = RunBinary(VELUCAST_BINARY, Args("scene.3ds", "probe.hdr"), dir_);
    ASSERT_EQ(0, later.status);
    EXPECT_EQ(unshadowed, ReadFile(dir_ + UNSHADOWED_FILE));
    EXPECT_EQ(shadowed, ReadFile(dir_ + SHADOWED_FILE));
}

// Root reads files whatever their mode, so unreadable cases drop to an unprivileged user.
RunResult RunAsUser(const std::vector<std::string>& args, const std::string& dir) {
    if (geteuid() != 0) return RunBinary(VELUCAST_BINARY, args, dir);
    std::vector<std::string> wrapped = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                        VELUCAST_BINARY};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return RunBinary("/usr/bin/setpriv", wrapped, dir);
}

TEST_F(FaultRunTest, ScenesAndProbesThatAreNoReadableFilesEndWithTheirMessages) {
    ASSERT_EQ(0, mkdir((dir_ + "folder.3ds").c_str(), 0755));
    ASSERT_EQ(0, mkdir((dir_ + "folder.hdr").c_str(), 0755));
    for (const char* name : {"empty.3ds", "empty.hdr", "locked.3ds", "locked.hdr"}) {
        std::ofstream((dir_ + name).c_str());
    }
    ASSERT_EQ(0, system(("cp '" + dir_ + "scene.3ds' '" + dir_ + "locked.3ds'").c_str()));
    ASSERT_EQ(0, system(("cp '" + dir_ + "probe.hdr' '" + dir_ + "locked.hdr'").c_str()));
    ASSERT_EQ(0, chmod((dir_ + "locked.3ds").c_str(), 0));
    ASSERT_EQ(0, chmod((dir_ + "locked.hdr").c_str(), 0));
    ASSERT_EQ(0, chmod((dir_ + "scene.3ds").c_str(), 0644));
    ASSERT_EQ(0, chmod((dir_ + "probe.hdr").c_str(), 0644));
    if (geteuid() == 0 && access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
    // A checkout below a private directory (such as /root) is out of the unprivileged user's reach.
    if (RunAsUser({"-?"}, dir_).status == 127) GTEST_SKIP() << "the unprivileged user cannot run the binary";

    const std::string scene_failed = "\n Loading 3ds file failed\n\n";
    const struct {
        const char* scene;
        const char* probe;
        int status;
        std::string out_end;  // how standard output ends
        std::string err;      // how standard error begins
    } cases[] = {
        {"folder.3ds", "probe.hdr", 255, scene_failed, ""},
        {"empty.3ds", "probe.hdr", 255, scene_failed, ""},
        {"locked.3ds", "probe.hdr", 255, scene_failed, ""},
        {"scene.3ds", "folder.hdr", 1, "\n Loading HDR Image: folder.hdr\n", "RGBE read error: Is a directory\n"},
        {"scene.3ds", "empty.hdr", 1, "\n Loading HDR Image: empty.hdr\n", "RGBE read error: "},
        {"scene.3ds", "locked.hdr", 1, "\n Loading HDR Image: locked.hdr\n Error opening HDR file: locked.hdr\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.scene) + " " + c.probe);
        RunResult r = RunAsUser(Args(c.scene, c.probe), dir_);
        EXPECT_EQ(c.status, r.status);
        ASSERT_GE(r.out.size(), c.out_end.size()) << r.out;
        EXPECT_EQ(c.out_end, r.out.substr(r.out.size() - c.out_end.size()));
        EXPECT_EQ(0u, r.err.find(c.err)) << r.err;
        if (c.err.empty()) {
            EXPECT_EQ("", r.err);
        }
    }
    // Nothing was computed, so nothing was cached.
    EXPECT_EQ(std::set<std::string>({"folder.3ds", "folder.hdr", "empty.3ds", "empty.hdr",
                                     "locked.3ds", "locked.hdr"}),
              Files(dir_));
}

}  // namespace
