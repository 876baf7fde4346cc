// tests/support/file_size_limit.h: a full disk, as far as this process and its children see.
#pragma once
#include <sys/resource.h>

#include <csignal>

// While it lives, no file that this process or a child started meanwhile writes may grow past
// bytes bytes. A write beyond that fails with EFBIG instead of killing the writer with SIGXFSZ.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit old_;
    void (*old_handler_)(int);
};
