/*
 * Runs a graphical program on a private X display and checks it from outside. XServer::Start has
 * to come first, because it sets DISPLAY in the test process and a viewer forked later inherits
 * it. ViewerProcess then finds its window, sends input through xdotool and polls the log files and
 * the exit status against deadlines. ViewerProcess::Running reaps the child and records its
 * status, so the waits and the destructor depend on its handling of pid_. ReadBmp checks a written
 * image before the BmpImage methods index into its bytes.
 */
#include "window_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "support/run_binary.h"

namespace {

// Every single xdotool command gets this long before it counts as hung.
const char* const XDOTOOL_TIMEOUT_SECONDS = "10";

// Searches PATH in order and returns the first match that can be executed, or an empty string. An
// empty entry stands for the current directory, so "/a::/b" tries /a, then ., then /b.
std::string FindProgram(const std::string& name) {
    const char* path = getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

using Clock = std::chrono::steady_clock;

// The steady clock keeps a change of the system time from stretching or cutting a wait.
// Deadline(0.5) lies 500 ms ahead.
Clock::time_point Deadline(double seconds) {
    return Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

// A file that can't be opened reads as an empty string, so callers see missing and empty files
// alike.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Stops a child: a polite signal first, then a kill, and reaps it either way.
void StopChild(pid_t pid) {
    // kill with -1 would signal every process the user may reach, so a child that was never
    // started must stop here.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    // 100 polls of 20 ms give the child about two seconds to end by itself before SIGKILL.
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        Pause();
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// {"key", "b"} runs as "timeout 10 <path>/xdotool key b", so a hung xdotool ends with a failure
// status instead of blocking the test.
RunResult RunXdotool(const std::vector<std::string>& args) {
    std::vector<std::string> full = {XDOTOOL_TIMEOUT_SECONDS, FindProgram("xdotool")};
    full.insert(full.end(), args.begin(), args.end());
    return RunBinary(FindProgram("timeout"), full);
}

// Puts the bytes together least significant first, so neither alignment nor host byte order
// matters: 54, 0, 0, 0 gives 54. The top byte is cast first because shifting it as an int could
// reach the sign bit.
uint32_t Le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint32_t Le16(const uint8_t* p) { return p[0] | (p[1] << 8); }

}  // namespace

bool WindowToolsAvailable() {
    return !FindProgram("Xvfb").empty() && !FindProgram("xdotool").empty() &&
           !FindProgram("timeout").empty();
}

XServer::~XServer() { StopChild(pid_); }

bool XServer::Start(int width, int height, std::string* error) {
    int fds[2];
    if (pipe(fds) != 0) {
        *error = "pipe failed";
        return false;
    }
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const std::string fd_text = std::to_string(fds[1]);
    const std::string xvfb = FindProgram("Xvfb");
    // If fork fails, no process holds the write end once it is closed below, so the read loop
    // meets end of file and Start returns false.
    pid_ = fork();
    if (pid_ == 0) {
        // The server must not outlive a test that dies.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(fds[0]);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, STDIN_FILENO);
        dup2(devnull, STDOUT_FILENO);
        dup2(devnull, STDERR_FILENO);
        // With -displayfd the server picks a free display number and writes it to the fd
        // once it accepts clients.
        execl(xvfb.c_str(), "Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", screen.c_str(),
              "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
        _exit(127);
    }
    // While the parent kept its copy open, a server that died early would never show as end of
    // file.
    close(fds[1]);
    std::string number;
    pollfd pfd = {fds[0], POLLIN, 0};
    const Clock::time_point deadline = Deadline(20);
    // The number may arrive in pieces, so only the newline marks it complete. Each poll lasts at
    // most 100 ms, which keeps the deadline in effect.
    while (number.find('\n') == std::string::npos && Clock::now() < deadline) {
        if (poll(&pfd, 1, 100) <= 0) continue;
        char buffer[32];
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        number.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    // pid_ stays set on this path, so the destructor still stops a server that was merely slow.
    if (number.find('\n') == std::string::npos) {
        *error = "Xvfb did not report a display";
        return false;
    }
    display_ = ":" + number.substr(0, number.find('\n'));
    setenv("DISPLAY", display_.c_str(), 1);
    return true;
}

ViewerProcess::~ViewerProcess() {
    // Running sets pid_ to -1 after reaping, which keeps this kill from hitting a later process
    // with the same id.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

// True only means that the fork worked. A failure in the child, such as a missing program, ends it
// with status 127, which Running picks up later.
bool ViewerProcess::Start(const std::string& program, const std::vector<std::string>& args,
                          const std::string& cwd, const std::string& log_dir) {
    out_path_ = log_dir + "/viewer_stdout.txt";
    err_path_ = log_dir + "/viewer_stderr.txt";
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The logs are opened before chdir, so a relative log_dir counts from the test's
        // directory, while a relative program path counts from cwd.
        int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int devnull = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || devnull < 0 || chdir(cwd.c_str()) != 0) _exit(127);
        dup2(devnull, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        // In a sanitizer build the OpenGL driver's own allocations, which it keeps until the
        // process ends, would turn every quit into a leak report and a failed exit status.
        const char* asan = getenv("ASAN_OPTIONS");
        // detect_leaks=0 goes last because a later option overrides an earlier one: "a=1" becomes
        // "a=1:detect_leaks=0".
        const std::string options =
            std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
        setenv("ASAN_OPTIONS", options.c_str(), 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    return true;
}

// The id is kept in window_, so a second call skips the search and only sets the focus again. One
// search can take a second, so the wait may overrun the deadline by about that much.
bool ViewerProcess::WaitForWindow(double seconds) {
    const Clock::time_point deadline = Deadline(seconds);
    while (window_.empty()) {
        if (!Running() || Clock::now() > deadline) return false;
        // Short searches in a loop, so that a process that dies is noticed at once.
        RunResult found =
            RunBinary(FindProgram("timeout"), {"1", FindProgram("xdotool"), "search", "--sync",
                                               "--onlyvisible", "--name", "^Velucast$"});
        if (found.status == 0 && !found.out.empty())
            window_ = found.out.substr(0, found.out.find('\n'));
    }
    return RunXdotool({"windowfocus", "--sync", window_}).status == 0;
}

bool ViewerProcess::Keys(const std::vector<std::string>& keys) {
    std::vector<std::string> args = {"key", "--delay", "10"};
    args.insert(args.end(), keys.begin(), keys.end());
    return RunXdotool(args).status == 0;
}

bool ViewerProcess::Xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> with_window;
    for (const std::string& a : args) with_window.push_back(a == "%w" ? window_ : a);
    return RunXdotool(with_window).status == 0;
}

// Picks four values out of KEY=value lines and ignores other keys. On false, some of the outputs
// may already have been set.
bool ViewerProcess::Geometry(int* x, int* y, int* width, int* height) {
    RunResult result = RunXdotool({"getwindowgeometry", "--shell", window_});
    if (result.status != 0) return false;
    std::stringstream lines(result.out);
    std::string line;
    int found = 0;
    while (std::getline(lines, line)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const int value = atoi(line.c_str() + eq + 1);
        if (key == "X") *x = value, ++found;
        if (key == "Y") *y = value, ++found;
        if (key == "WIDTH") *width = value, ++found;
        if (key == "HEIGHT") *height = value, ++found;
    }
    return found == 4;
}

// Reads the whole log again on each pass. The text is checked before the deadline, so output
// already there counts even with seconds at 0. Passing an earlier Output().size() as from skips
// old matches.
bool ViewerProcess::WaitForOutput(const std::string& text, double seconds, size_t from) {
    const Clock::time_point deadline = Deadline(seconds);
    for (;;) {
        const std::string out = Output();
        if (out.size() >= from && out.find(text, from) != std::string::npos) return true;
        if (Clock::now() > deadline) return false;
        Pause();
    }
}

std::string ViewerProcess::Output() const { return ReadFile(out_path_); }
std::string ViewerProcess::Errors() const { return ReadFile(err_path_); }

// waitpid hands out the status once, so it is stored in exit_status_ before pid_ is lost to later
// calls.
bool ViewerProcess::Running() {
    if (pid_ <= 0) return false;
    int raw = 0;
    if (waitpid(pid_, &raw, WNOHANG) != pid_) return true;
    pid_ = -1;
    exit_status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return false;
}

// On a timeout status is left untouched and the process keeps running.
bool ViewerProcess::WaitForExit(double seconds, int* status) {
    const Clock::time_point deadline = Deadline(seconds);
    while (Running()) {
        if (Clock::now() > deadline) return false;
        Pause();
    }
    *status = exit_status_;
    return true;
}

// x and y must lie inside the image, as nothing is checked here. Rows are padded to multiples of 4
// bytes: width 5 needs 15 and takes 16. With height 2, pixel (1, 0) starts at 54 + 16 + 3 = 73.
void BmpImage::Pixel(int x, int y, int rgb[3]) const {
    const size_t stride = (3 * static_cast<size_t>(width) + 3) / 4 * 4;
    // Rows are stored bottom-up, pixels as blue, green, red.
    const uint8_t* p = bytes.data() + 54 + stride * static_cast<size_t>(height - 1 - y) +
                       3 * static_cast<size_t>(x);
    rgb[0] = p[2];
    rgb[1] = p[1];
    rgb[2] = p[0];
}

// A white pixel adds 765, so a white 3840 x 2160 image sums to about 6.3 billion, more than 32
// bits hold.
uint64_t BmpImage::Brightness() const {
    uint64_t sum = 0;
    int rgb[3];
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            Pixel(x, y, rgb);
            sum += static_cast<uint64_t>(rgb[0] + rgb[1] + rgb[2]);
        }
    return sum;
}

int BmpImage::LitPixels() const {
    int count = 0;
    int rgb[3];
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            Pixel(x, y, rgb);
            if (rgb[0] + rgb[1] + rgb[2] > 0) ++count;
        }
    return count;
}

// Faults are gathered in why, so one message can name several. On failure bytes holds what was
// read, but width and height keep their old values.
bool ReadBmp(const std::string& path, BmpImage* image, std::string* error) {
    const std::string data = ReadFile(path);
    image->bytes.assign(data.begin(), data.end());
    const std::vector<uint8_t>& b = image->bytes;
    if (b.size() < 54) {
        *error = path + ": " + std::to_string(b.size()) + " bytes, shorter than the headers";
        return false;
    }
    const int32_t width = static_cast<int32_t>(Le32(&b[18]));
    const int32_t height = static_cast<int32_t>(Le32(&b[22]));
    std::ostringstream why;
    if (b[0] != 'B' || b[1] != 'M') why << " signature;";
    if (Le32(&b[6]) != 0) why << " reserved fields;";
    if (Le32(&b[10]) != 54) why << " pixel offset " << Le32(&b[10]) << ";";
    if (Le32(&b[14]) != 40) why << " info header size;";
    if (width <= 0 || height <= 0) why << " size " << width << " x " << height << ";";
    if (Le16(&b[26]) != 1 || Le16(&b[28]) != 24) why << " planes or bit depth;";
    if (Le32(&b[30]) != 0) why << " compression;";
    for (int i = 38; i < 54; ++i)
        if (b[i] != 0) why << " byte " << i << " not zero;";
    // The sizes are computed only from a header that passed so far, which guarantees a positive
    // width and height. For 5 x 2 the stride is 16, the pixel data 32 bytes and the file 86.
    if (why.str().empty()) {
        const uint64_t stride = (3 * static_cast<uint64_t>(width) + 3) / 4 * 4;
        const uint64_t data_size = stride * static_cast<uint64_t>(height);
        if (Le32(&b[34]) != data_size) why << " pixel data size " << Le32(&b[34]) << ";";
        if (Le32(&b[2]) != 54 + data_size) why << " file size field " << Le32(&b[2]) << ";";
        if (b.size() != 54 + data_size) why << " file holds " << b.size() << " bytes;";
        // The empty why guards the indexing: the file is known to hold every row before its fill
        // bytes are read.
        for (int32_t row = 0; why.str().empty() && row < height; ++row)
            for (uint64_t i = 3 * static_cast<uint64_t>(width); i < stride; ++i)
                if (b[54 + stride * static_cast<uint64_t>(row) + i] != 0) {
                    why << " row " << row << " fill not zero;";
                    break;
                }
    }
    if (!why.str().empty()) {
        *error = path + ":" + why.str();
        return false;
    }
    image->width = width;
    image->height = height;
    return true;
}
