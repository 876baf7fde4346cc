// scene/child_process.h: runs work that may crash, hang or exhaust memory in a child process,
// so that the program survives it and can report what happened.
#pragma once
#include <functional>
#include <string>

struct ChildLimits {
    double timeout_seconds;           // the child is killed after this long
    unsigned long long memory_bytes;  // ... or once its resident memory exceeds this
    // The time limit grows by this many seconds per MiB of the files the child reports opening
    // (ReportOpenedFile), each file counted once; the limit is then rounded up to whole seconds.
    // 0: a fixed limit.
    double seconds_per_mib = 0.0;
};

// Half the machine's memory, and 10 s plus 1 s per MiB of the files the import opens: generous
// for any scene that fits, and reached well before a runaway child forces the system to swap
// or to kill something else, or keeps the user waiting long on a file that hangs the library.
ChildLimits DefaultChildLimits();

// Called in the child as it opens a file, so that the parent can give a large file the time
// it needs (ChildLimits::seconds_per_mib). Does nothing outside a child of RunInChild.
void ReportOpenedFile(const std::string& path);

// Runs produce() in a forked child and hands back the byte string it returns. The memory
// watchdog reads the child's resident size from /proc, since an address-space limit would
// also stop the sanitizer builds, which reserve far more address space than they use.
// Returns 1 and fills bytes, or -1 and fills reason when the child was killed, crashed,
// ended without finishing or could not be started. A child past its time limit gives the
// reason "the import took longer than N s (see --import-timeout)." with the limit it had.
int RunInChild(const std::function<std::string()>& produce, const ChildLimits& limits,
               std::string* bytes, std::string* reason);
