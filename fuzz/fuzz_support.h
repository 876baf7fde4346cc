// fuzz/fuzz_support.h: the scratch file and the failure report that the fuzz targets share.
#pragma once
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

// A file name of this process's own for inputs that a reader takes from a path, in
// memory-backed storage where there is some so that the runs stay quick; the file is removed
// when the process ends. Called once, from LLVMFuzzerInitialize.
inline std::string ScratchFile(const char* ending) {
    static std::string path;
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    path = std::string(dir) + "/velucast_fuzz_" + std::to_string(getpid()) + ending;
    atexit([] { unlink(path.c_str()); });
    return path;
}

// Some runs close the target's standard error, so the report goes where the sanitizers write.
inline void Check(bool condition, const char* what) {
    if (condition) return;
    __sanitizer_report_error_summary(what);
    abort();
}
