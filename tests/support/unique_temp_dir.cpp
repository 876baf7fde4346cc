// Gives every test process its own temporary directory. CTest runs each test case as its own
// process, many at once, and fixtures are written under fixed names in ::testing::TempDir(); a
// shared /tmp would let two cases overwrite each other's files.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

pid_t owner_pid = 0;
std::string dir;

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

void RemoveDir() {
    // Death tests and forked children exit through here too; only the process that made the
    // directory may remove it.
    if (getpid() == owner_pid && !dir.empty()) nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

struct UniqueTempDir {
    UniqueTempDir() {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/velucast-test-XXXXXX";
        if (!mkdtemp(&pattern[0])) return;
        // Tests that run the program as an unprivileged user need to reach their files.
        chmod(pattern.c_str(), 0755);
        dir = pattern;
        owner_pid = getpid();
        setenv("TEST_TMPDIR", dir.c_str(), 1);
        atexit(RemoveDir);
    }
} unique_temp_dir;

}  // namespace
