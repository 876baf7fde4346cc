// tests/viewer/window_session.h: a private X server, a viewer process shown on it, input
// driven through xdotool as a user would give it, and the BMP files it writes read back.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// True when Xvfb, xdotool and timeout can be found on the PATH.
bool WindowToolsAvailable();

// An Xvfb server on a display number of its own (picked by the server, so parallel tests
// never collide). The test process's DISPLAY points at it while it runs; the destructor
// stops it.
class XServer {
  public:
    XServer() = default;
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;
    ~XServer();
    // Starts the server with a screen of width x height x 24 bits and waits until it accepts
    // clients. Returns false (with the reason in error) when it does not come up.
    bool Start(int width, int height, std::string* error);
    const std::string& display() const { return display_; }

  private:
    pid_t pid_ = -1;
    std::string display_;
};

// One run of the program under test, with its standard output and error going to files in
// log_dir and its working directory set to cwd. The destructor kills it if it still runs.
class ViewerProcess {
  public:
    ViewerProcess() = default;
    ViewerProcess(const ViewerProcess&) = delete;
    ViewerProcess& operator=(const ViewerProcess&) = delete;
    ~ViewerProcess();

    bool Start(const std::string& program, const std::vector<std::string>& args,
               const std::string& cwd, const std::string& log_dir);
    // Waits for the window titled "Velucast" and gives it the input focus. False when the
    // process ends first or the window does not show up in time.
    bool WaitForWindow(double seconds);
    const std::string& window() const { return window_; }

    // Key names as xdotool knows them ("b", "ctrl+w", "Escape", "less", "greater").
    bool Keys(const std::vector<std::string>& keys);
    // Any other xdotool command, the window id being passed where an argument is "%w".
    bool Xdotool(const std::vector<std::string>& args);
    // Window position and size as the X server reports them.
    bool Geometry(int* x, int* y, int* width, int* height);

    // Polls the standard output until it contains text (after position from).
    bool WaitForOutput(const std::string& text, double seconds, size_t from = 0);
    std::string Output() const;
    std::string Errors() const;

    bool Running();
    // Waits for the process to end; status is its exit status (-1 shows as 255), or -1 when
    // it was killed by a signal.
    bool WaitForExit(double seconds, int* status);

  private:
    pid_t pid_ = -1;  // -1 once the process has been reaped
    int exit_status_ = -1;
    std::string window_;
    std::string out_path_;
    std::string err_path_;
};

// A BMP file as read back, with every header field checked against a bottom-up, uncompressed
// 24-bit image of the size the header gives.
struct BmpImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bytes;  // the whole file
    // Red, green and blue of the pixel at column x, row y counted from the top of the window.
    void Pixel(int x, int y, int rgb[3]) const;
    // Sum of red + green + blue over all pixels, and the count of pixels that are not black.
    uint64_t Brightness() const;
    int LitPixels() const;
};

// Reads and validates the file; on failure returns false with the reason in error.
bool ReadBmp(const std::string& path, BmpImage* image, std::string* error);
