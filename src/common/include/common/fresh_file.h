// common/fresh_file.h: the temporary file that an output is written to before it is renamed
// into place, so that an interrupted or failed write never leaves a short file under the real
// name.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

// A name no other run writes to at the same time, in the file's own directory, so that the
// final rename never crosses file systems.
inline std::string TemporaryName(const std::string& path) {
    return path + "." + std::to_string(static_cast<long>(getpid())) + ".tmp";
}

// Creates temp for writing; the descriptor, or -1 with errno set. A leftover of a dead run with
// the same process id goes first; O_EXCL then makes sure the file is our own and not a link
// planted to make us overwrite something else.
inline int OpenFreshFile(const std::string& temp) {
    unlink(temp.c_str());
    return open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
}

// Writes bytes to path through a fresh temporary file and a rename. Every write, the flush to
// the disk and the close are checked, so that a full disk shows as a failure and not as a
// short file. Returns 0, or -1 with the reason in *reason and no file left behind.
inline int ReplaceFileWith(const std::string& path, const std::string& bytes, std::string* reason) {
    const std::string temp = TemporaryName(path);
    const int fd = OpenFreshFile(temp);
    if (fd < 0) {
        *reason = strerror(errno);
        return -1;
    }
    size_t done = 0;
    int error = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        if (n == 0) {
            error = EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (error == 0 && fsync(fd) != 0 && errno != EINVAL && errno != EROFS) error = errno;
    if (close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && rename(temp.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        unlink(temp.c_str());
        *reason = strerror(error);
        return -1;
    }
    return 0;
}
