// scene/child_process.h: runs work that may crash, hang or exhaust memory in a child process,
// so that the program survives it and can report what happened.
#pragma once
#include <functional>
#include <string>

struct ChildLimits {
    double timeout_seconds;           // the child is killed after this long
    unsigned long long memory_bytes;  // ... or once its resident memory exceeds this
};

// Half the machine's memory and two minutes: generous for any scene that fits, and reached
// well before a runaway child forces the system to swap or to kill something else.
ChildLimits DefaultChildLimits();

// Runs produce() in a forked child and hands back the byte string it returns. The memory
// watchdog reads the child's resident size from /proc, since an address-space limit would
// also stop the sanitizer builds, which reserve far more address space than they use.
// Returns 1 and fills bytes, or -1 and fills reason when the child was killed, crashed,
// ended without finishing or could not be started.
int RunInChild(const std::function<std::string()>& produce, const ChildLimits& limits,
               std::string* bytes, std::string* reason);
