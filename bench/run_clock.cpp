// bench/run_clock.cpp: runs a program and times its transfer passes from the outside.
//
// The program's standard output goes through a pipe to this process, which notes when each
// pass's opening and closing message arrive and copies the whole stream to a log file. The
// program flushes its output at every progress line, so a message arrives within a moment of
// being printed; nothing in the program is changed or told that it is being timed. The peak
// memory is the child's maximum resident set size from wait4.
//
// Usage: velucast_bench_run LOG -- PROGRAM [ARGS...]
// Prints lines of "name value": status, wall_seconds, unshadowed_seconds, shadowed_seconds,
// interreflected_seconds (for runs with -ib), glossy_seconds (for runs with -gt), peak_kib.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

typedef std::chrono::steady_clock Clock;

struct Marker {
    const char* text;
    bool seen;
    Clock::time_point at;
};

double Seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || strcmp(argv[2], "--") != 0) {
        fprintf(stderr, "usage: %s LOG -- PROGRAM [ARGS...]\n", argv[0]);
        return 2;
    }
    FILE* log = fopen(argv[1], "wb");
    if (!log) {
        perror(argv[1]);
        return 2;
    }
    int fds[2];
    if (pipe(fds) != 0) {
        perror("pipe");
        return 2;
    }
    const Clock::time_point start = Clock::now();
    const pid_t child = fork();
    if (child < 0) {
        perror("fork");
        return 2;
    }
    if (child == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        execvp(argv[3], &argv[3]);
        perror(argv[3]);
        _exit(127);
    }
    close(fds[1]);

    Marker markers[] = {
        {"\n SH projecting diffuse unshadowed transfer function...\n", false, {}},
        {"\n SH projecting diffuse unshadowed transfer function done.\n", false, {}},
        {"\n SH projecting diffuse shadowed transfer function...\n", false, {}},
        {"\n SH projecting diffuse shadowed transfer function done.\n", false, {}},
        {"\n SH projecting diffuse interreflected transfer function...\n", false, {}},
        {"\n SH projecting diffuse interreflected transfer function done.\n", false, {}},
        {"\n SH projecting glossy shadowed transfer function...\n", false, {}},
        {"\n SH projecting glossy shadowed transfer function done.\n", false, {}},
    };
    // The tail of the stream read so far, long enough to hold any marker split across reads.
    std::string window;
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        const Clock::time_point now = Clock::now();
        fwrite(buffer, 1, static_cast<size_t>(got), log);
        window.append(buffer, static_cast<size_t>(got));
        for (Marker& marker : markers) {
            if (!marker.seen && window.find(marker.text) != std::string::npos) {
                marker.seen = true;
                marker.at = now;
            }
        }
        if (window.size() > 256) window.erase(0, window.size() - 256);
    }
    close(fds[0]);
    fclose(log);

    int status = 0;
    struct rusage usage;
    memset(&usage, 0, sizeof usage);
    while (wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    const Clock::time_point end = Clock::now();

    printf("status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    printf("wall_seconds %.3f\n", Seconds(start, end));
    if (markers[0].seen && markers[1].seen) {
        printf("unshadowed_seconds %.3f\n", Seconds(markers[0].at, markers[1].at));
    }
    if (markers[2].seen && markers[3].seen) {
        printf("shadowed_seconds %.3f\n", Seconds(markers[2].at, markers[3].at));
    }
    if (markers[4].seen && markers[5].seen) {
        printf("interreflected_seconds %.3f\n", Seconds(markers[4].at, markers[5].at));
    }
    if (markers[6].seen && markers[7].seen) {
        printf("glossy_seconds %.3f\n", Seconds(markers[6].at, markers[7].at));
    }
    printf("peak_kib %ld\n", usage.ru_maxrss);
    return 0;
}
