// tests/support/run_binary.h: runs a program and captures what it prints and how it ends.
#pragma once
#include <string>
#include <vector>

struct RunResult {
    int status;          // exit status as the shell sees it (-1 shows as 255); -1 if killed
    std::string out;     // standard output
    std::string err;     // standard error
};

// Runs program with args (no shell involved) in the directory cwd (empty: the current one).
RunResult RunBinary(const std::string& program, const std::vector<std::string>& args,
                    const std::string& cwd = "");
