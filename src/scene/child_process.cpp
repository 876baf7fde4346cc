// scene/child_process.cpp: fork, a pipe for the result, and a parent that watches the clock and
// the child's memory while it reads.
#include "scene/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>

namespace {

// How often the parent looks at the child's memory while no result arrives.
const int WATCH_INTERVAL_MS = 20;

double Now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Resident bytes of the process, or 0 when /proc cannot tell (the child has just ended).
unsigned long long ResidentBytes(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/statm", static_cast<int>(pid));
    FILE* file = fopen(path, "r");
    if (!file) return 0;
    unsigned long long size = 0, resident = 0;
    const int read = fscanf(file, "%llu %llu", &size, &resident);
    fclose(file);
    if (read != 2) return 0;
    return resident * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
}

void WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

std::string Describe(const char* format, double value) {
    char text[160];
    snprintf(text, sizeof text, format, value);
    return text;
}

// In the child, where it tells the parent the files it opens; -1 elsewhere.
int report_fd = -1;

// The parent's side of the reports: the files the child opened, and their bytes.
class OpenedFiles {
  public:
    // Takes what arrived; a record is a 4-byte length and that many bytes of path.
    void Take(const char* data, size_t size) {
        pending_.append(data, size);
        for (;;) {
            uint32_t length = 0;
            if (pending_.size() < sizeof length) return;
            memcpy(&length, pending_.data(), sizeof length);
            if (pending_.size() < sizeof length + length) return;
            const std::string path = pending_.substr(sizeof length, length);
            pending_.erase(0, sizeof length + length);
            struct stat st;
            if (seen_.insert(path).second && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                bytes_ += static_cast<double>(st.st_size);
        }
    }
    double Bytes() const { return bytes_; }

  private:
    std::string pending_;
    std::set<std::string> seen_;
    double bytes_ = 0.0;
};

double TimeLimit(const ChildLimits& limits, const OpenedFiles& opened) {
    if (!(limits.seconds_per_mib > 0.0)) return limits.timeout_seconds;
    return ceil(limits.timeout_seconds +
                limits.seconds_per_mib * opened.Bytes() / (1024.0 * 1024.0));
}

}  // namespace

void ReportOpenedFile(const std::string& path) {
    if (report_fd < 0 || path.size() > UINT32_MAX) return;
    const uint32_t length = static_cast<uint32_t>(path.size());
    std::string record(reinterpret_cast<const char*>(&length), sizeof length);
    record += path;
    WriteAll(report_fd, record);
}

ChildLimits DefaultChildLimits() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    unsigned long long memory = 4ull << 30;
    if (pages > 0 && page_size > 0) {
        memory =
            static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page_size) / 2;
    }
    return ChildLimits{10.0, memory, 1.0};
}

int RunInChild(const std::function<std::string()>& produce, const ChildLimits& limits,
               std::string* bytes, std::string* reason) {
    bytes->clear();
    int fds[2];
    if (pipe(fds) != 0) {
        *reason = std::string("cannot start the importer: ") + strerror(errno);
        return -1;
    }
    // The files the child opens come back on a pipe of their own.
    int reports[2];
    if (pipe(reports) != 0) {
        *reason = std::string("cannot start the importer: ") + strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    // Whatever waits in the buffers would otherwise be written twice, once by each process.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        *reason = std::string("cannot start the importer: ") + strerror(errno);
        for (int fd : {fds[0], fds[1], reports[0], reports[1]}) close(fd);
        return -1;
    }
    if (pid == 0) {
        close(fds[0]);
        close(reports[0]);
        report_fd = reports[1];
        // A crash ends the child by its signal, whatever handlers the program had installed
        // (a sanitizer's or a fuzzer's), so that the parent sees and reports the crash itself.
        for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) signal(sig, SIG_DFL);
        std::string result;
        try {
            result = produce();
        } catch (...) {
            _exit(3);
        }
        WriteAll(fds[1], result);
        close(fds[1]);
        // No exit handlers, no flushing of the parent's copied buffers, no leak report for
        // what the library left behind: the parent owns the process's output.
        _exit(0);
    }
    close(fds[1]);
    close(reports[1]);

    const double start = Now();
    std::string killed_for;
    OpenedFiles opened;
    bool reports_open = true;
    char buffer[65536];
    for (;;) {
        pollfd p[2] = {{fds[0], POLLIN, 0}, {reports_open ? reports[0] : -1, POLLIN, 0}};
        const int ready = poll(p, 2, WATCH_INTERVAL_MS);
        if (ready < 0 && errno != EINTR) {
            killed_for = std::string("cannot read the importer's result: ") + strerror(errno);
        } else if (ready > 0) {
            // The reports first: a file opened counts before the clock is looked at.
            if (p[1].revents != 0) {
                const ssize_t n = read(reports[0], buffer, sizeof buffer);
                if (n > 0) {
                    opened.Take(buffer, static_cast<size_t>(n));
                } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                    reports_open = false;
                }
            }
            if (p[0].revents != 0) {
                const ssize_t n = read(fds[0], buffer, sizeof buffer);
                if (n == 0) break;
                if (n > 0) {
                    bytes->append(buffer, static_cast<size_t>(n));
                } else if (errno != EINTR && errno != EAGAIN) {
                    killed_for =
                        std::string("cannot read the importer's result: ") + strerror(errno);
                }
            }
        }
        const double limit = TimeLimit(limits, opened);
        if (killed_for.empty() && Now() - start > limit) {
            killed_for =
                Describe("the import took longer than %.0f s (see --import-timeout).", limit);
        }
        if (killed_for.empty() &&
            (ResidentBytes(pid) > limits.memory_bytes || bytes->size() > limits.memory_bytes)) {
            killed_for = Describe("the importer needed more than %.0f MB of memory",
                                  static_cast<double>(limits.memory_bytes) / (1024.0 * 1024.0));
        }
        if (!killed_for.empty()) {
            kill(pid, SIGKILL);
            break;
        }
    }
    close(fds[0]);
    close(reports[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!killed_for.empty()) {
        bytes->clear();
        *reason = killed_for;
        return -1;
    }
    if (WIFSIGNALED(status)) {
        bytes->clear();
        *reason = std::string("the importer crashed (") + strsignal(WTERMSIG(status)) + ")";
        return -1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        bytes->clear();
        *reason = Describe("the importer stopped with status %.0f",
                           WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        return -1;
    }
    return 1;
}
