// driver/cache.cpp: reading and saving the transfer cache files.
#include "driver/cache.h"

#include "common/fresh_file.h"
#include "common/little_endian.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

namespace {

// While a pass saves, the temporary file it writes; an interrupt removes it, so that Ctrl+C
// leaves no litter beside the scene. Set before the handlers are installed, cleared after.
char* volatile interrupted_temp = nullptr;
const int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
const int CLEANUP_SIGNAL_COUNT = sizeof CLEANUP_SIGNALS / sizeof CLEANUP_SIGNALS[0];
struct sigaction previous_actions[CLEANUP_SIGNAL_COUNT];
bool handler_installed[CLEANUP_SIGNAL_COUNT];

void RemoveTempAndDie(int signal_number) {
    if (interrupted_temp) unlink(interrupted_temp);
    // Die of the same signal, as the shell expects of an interrupted program.
    ::signal(signal_number, SIG_DFL);
    raise(signal_number);
}

void GuardTemporaryFile(const std::string& temp_path) {
    interrupted_temp = strdup(temp_path.c_str());
    if (!interrupted_temp) return;
    for (int k = 0; k < CLEANUP_SIGNAL_COUNT; ++k) {
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = RemoveTempAndDie;
        sigemptyset(&action.sa_mask);
        handler_installed[k] = false;
        if (sigaction(CLEANUP_SIGNALS[k], nullptr, &previous_actions[k]) != 0) continue;
        // A signal the user chose to ignore (nohup) or that someone else handles stays theirs.
        if (previous_actions[k].sa_handler != SIG_DFL) continue;
        handler_installed[k] = sigaction(CLEANUP_SIGNALS[k], &action, nullptr) == 0;
    }
}

void ReleaseTemporaryFile() {
    for (int k = 0; k < CLEANUP_SIGNAL_COUNT; ++k) {
        if (handler_installed[k]) sigaction(CLEANUP_SIGNALS[k], &previous_actions[k], nullptr);
        handler_installed[k] = false;
    }
    char* path = interrupted_temp;
    interrupted_temp = nullptr;
    free(path);
}

// A pass moves one small record at a time; with the default buffer of a few kilobytes a large
// scene costs tens of thousands of system calls, all on the thread that keeps the records in
// order. Without the memory the default buffer stays.
const size_t CACHE_BUFFER_BYTES = size_t(1) << 20;

// The buffer of a cache being read or saved; none when the memory cannot be had. The C library
// sizes a buffer it allocates itself by the file system's block size, whatever size is asked
// for, so the buffer is the cache's own.
char* LargeBuffer(TransferCache* cache) {
    if (!cache->buffer) cache->buffer.reset(new (std::nothrow) char[CACHE_BUFFER_BYTES]);
    return cache->buffer.get();
}

void UseLargeBuffer(TransferCache* cache, FILE* file) {
    if (char* buffer = LargeBuffer(cache)) setvbuf(file, buffer, _IOFBF, CACHE_BUFFER_BYTES);
}

// Room for the record of one face corner; false when it cannot be had.
bool ReserveRecord(TransferCache* cache) {
    try {
        cache->record.resize(static_cast<size_t>(cache->coeff_count) * CACHE_BYTES_PER_COEFF);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Opens a temporary file for cache->path; 0 or the errno of the failure.
int OpenTemporaryFile(TransferCache* cache) {
    cache->temp_path = TemporaryName(cache->path);
    if (!ReserveRecord(cache)) {
        cache->temp_path.clear();
        return ENOMEM;
    }
    int fd = OpenFreshFile(cache->temp_path);
    int error = 0;
    if (fd < 0) {
        error = errno;
    } else {
        cache->file = fdopen(fd, "wb");
        if (!cache->file) {
            error = errno;
            close(fd);
            unlink(cache->temp_path.c_str());
        } else {
            // A saving pass fills the buffer itself and writes it with write(2), which reports
            // its failure with its own errno: a stream's buffer would also be written, and its
            // error taken, by anyone who flushes every stream.
            LargeBuffer(cache);
        }
    }
    if (error != 0) {
        cache->temp_path.clear();
        return error;
    }
    GuardTemporaryFile(cache->temp_path);
    cache->mode = CACHE_WRITE;
    return 0;
}

void StartSaving(TransferCache* cache) {
    const int error = OpenTemporaryFile(cache);
    if (error != 0) {
        printf(" Warning: cannot create cache file %s (%s); computing without cache.\n",
               cache->path.c_str(), strerror(error));
        cache->mode = CACHE_NONE;
    }
}

// Gives up saving: nothing of this pass's file may be left for a later run to read.
void AbandonSaving(TransferCache* cache, int error) {
    if (cache->error == 0) cache->error = error != 0 ? error : EIO;
    if (cache->file) fclose(cache->file);
    cache->file = nullptr;
    unlink(cache->temp_path.c_str());
    ReleaseTemporaryFile();
    cache->mode = CACHE_NONE;
}

void StoreDouble(double value, unsigned char* bytes) {
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    StoreLittleEndian(bits, 8, bytes);
}

double LoadDouble(const unsigned char* bytes) {
    const uint64_t bits = LoadLittleEndian(bytes, 8);
    double value;
    memcpy(&value, &bits, sizeof value);
    return value;
}

}  // namespace

std::string CacheFileName(const std::string& scene_file, const std::string& variant, int bands,
                          const char* extension) {
    const std::string middle = variant.empty() ? std::string() : "_" + variant;
    return scene_file + middle + "_" + std::to_string(bands) + extension;
}

std::string CacheFileName(const std::string& scene_file, int bands, const char* extension) {
    return CacheFileName(scene_file, std::string(), bands, extension);
}

int64_t CacheFileSize(const Scene& scene, int coeff_count) {
    int64_t faces = 0;
    for (int m = 0; m < scene.mesh_count; ++m) faces += scene.meshes[m].face_count;
    const int64_t record_bytes = static_cast<int64_t>(coeff_count) * CACHE_BYTES_PER_COEFF;
    const int64_t records = 3 * faces;
    if (record_bytes != 0 && records > INT64_MAX / record_bytes) return -1;
    return records * record_bytes;
}

namespace {

// A cache that has neither read nor written anything yet, for path.
void ResetCache(TransferCache* cache, const std::string& path, int coeff_count) {
    cache->path = path;
    cache->temp_path.clear();
    cache->file = nullptr;
    cache->mode = CACHE_NONE;
    cache->coeff_count = coeff_count;
    cache->error = 0;
    cache->written = 0;
    cache->pushed = 0;
    cache->buffered = 0;
}

}  // namespace

FILE* OpenRegularFile(const std::string& path, int64_t* size) {
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) return nullptr;
    struct stat info;
    if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) {
        fclose(file);
        return nullptr;
    }
    *size = static_cast<int64_t>(info.st_size);
    return file;
}

void OpenTransferCache(TransferCache* cache, const std::string& path, int64_t expected_size,
                       int coeff_count, bool no_cache) {
    ResetCache(cache, path, coeff_count);
    if (!no_cache) {
        FILE* file = fopen(path.c_str(), "rb");
        struct stat info;
        if (file && fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode)) {
            const int64_t size = static_cast<int64_t>(info.st_size);
            if (size == expected_size && ReserveRecord(cache)) {
                UseLargeBuffer(cache, file);
                cache->file = file;
                cache->mode = CACHE_READ;
                return;
            }
            if (size != expected_size) {
                printf(" Warning: cache file %s has %lld bytes instead of %lld; recomputing it.\n",
                       path.c_str(), static_cast<long long>(size),
                       static_cast<long long>(expected_size));
            }
        }
        if (file) fclose(file);
    }
    StartSaving(cache);
}

bool ReadCacheRecord(TransferCache* cache, ShRgb* vector) {
    if (cache->mode != CACHE_READ) return false;
    const size_t bytes = cache->record.size();
    if (fread(cache->record.data(), 1, bytes, cache->file) != bytes) {
        printf("\n Warning: reading cache file %s failed; computing the rest of the pass.\n",
               cache->path.c_str());
        fclose(cache->file);
        cache->file = nullptr;
        cache->mode = CACHE_NONE;
        return false;
    }
    DecodeCacheRecord(cache->record.data(), cache->coeff_count, vector);
    return true;
}

// The file is made durable before it takes the cache's name, and a large file takes the disk a
// while. Its writing to the disk is started a few megabytes at a time while the pass goes on,
// so that the wait at the end is for the last few only. The bytes and their order are the same.
const int64_t PUSH_BYTES = int64_t(8) << 20;

void PushToDisk(TransferCache* cache) {
#if defined(__linux__)
    // Only what has left the buffer is in the file yet.
    const int64_t in_file = cache->written - static_cast<int64_t>(cache->buffered);
    if (in_file - cache->pushed < PUSH_BYTES) return;
    // A failure here only leaves more for the final sync, which reports its own.
    sync_file_range(fileno(cache->file), cache->pushed, in_file - cache->pushed, SYNC_FILE_RANGE_WRITE);
    cache->pushed = in_file;
#else
    (void)cache;
#endif
}

void WriteCacheRecord(TransferCache* cache, const ShRgb* vector) {
    if (cache->mode != CACHE_WRITE) return;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // A record is the vector's doubles in order, little-endian, which on such a machine are
    // the vector's own bytes: the thread that writes every record in order skips the copy.
    static_assert(sizeof(ShRgb) == CACHE_BYTES_PER_COEFF, "a vector's doubles are packed");
    WriteCacheBytes(cache, vector, sizeof(ShRgb) * static_cast<size_t>(cache->coeff_count));
#else
    EncodeCacheRecord(vector, cache->coeff_count, cache->record.data());
    WriteCacheBytes(cache, cache->record.data(), cache->record.size());
#endif
}

namespace {

// Writes size bytes at bytes to the file; false, having given up saving, on a failure.
bool WriteToFile(TransferCache* cache, const char* bytes, size_t size) {
    const int fd = fileno(cache->file);
    while (size > 0) {
        const ssize_t done = write(fd, bytes, size);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) {
            AbandonSaving(cache, done < 0 ? errno : EIO);
            return false;
        }
        bytes += done;
        size -= static_cast<size_t>(done);
    }
    return true;
}

bool FlushBuffer(TransferCache* cache) {
    const size_t size = cache->buffered;
    cache->buffered = 0;
    return WriteToFile(cache, cache->buffer.get(), size);
}

}  // namespace

void WriteCacheBytes(TransferCache* cache, const void* bytes, size_t size) {
    if (cache->mode != CACHE_WRITE) return;
    const char* from = static_cast<const char*>(bytes);
    if (cache->buffer && size <= CACHE_BUFFER_BYTES) {
        if (size > CACHE_BUFFER_BYTES - cache->buffered && !FlushBuffer(cache)) return;
        memcpy(cache->buffer.get() + cache->buffered, from, size);
        cache->buffered += size;
    } else if ((cache->buffered > 0 && !FlushBuffer(cache)) || !WriteToFile(cache, from, size)) {
        return;
    }
    cache->written += static_cast<int64_t>(size);
    PushToDisk(cache);
}

int StartSavingFile(TransferCache* cache, const std::string& path, int coeff_count) {
    ResetCache(cache, path, coeff_count);
    return OpenTemporaryFile(cache);
}

namespace {

// The file that the cache's name holds before the rename, kept open across it: the rename
// then only drops a name, and the work of freeing a large file's blocks, which the kernel does
// when the last name and descriptor go, happens where it keeps nobody waiting. -1 when the
// name holds no regular file. Opened without blocking, in case the name is a pipe.
int HoldReplacedFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Lets go of a file HoldReplacedFile kept, on a thread of its own; at once when there is none.
void ReleaseReplacedFile(int fd) {
    if (fd < 0) return;
    try {
        std::thread([fd] { close(fd); }).detach();
        return;
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    close(fd);
}

}  // namespace

int FinishSavingFile(TransferCache* cache) {
    if (cache->mode == CACHE_READ) {
        fclose(cache->file);
    } else if (cache->mode == CACHE_WRITE) {
        // Only a file whose every byte is known to be on the disk may take the cache's name.
        errno = 0;
        if (!FlushBuffer(cache)) {
            // Given up already.
        } else if (fsync(fileno(cache->file)) != 0 && errno != EINVAL) {
            AbandonSaving(cache, errno);
        } else {
            FILE* file = cache->file;
            cache->file = nullptr;
            errno = 0;
            if (fclose(file) != 0) {
                AbandonSaving(cache, errno);
            } else {
                const int replaced = HoldReplacedFile(cache->path);
                if (rename(cache->temp_path.c_str(), cache->path.c_str()) != 0) {
                    AbandonSaving(cache, errno);
                } else {
                    ReleaseTemporaryFile();
                }
                ReleaseReplacedFile(replaced);
            }
        }
    }
    cache->file = nullptr;
    cache->mode = CACHE_NONE;
    return cache->error;
}

void CloseTransferCache(TransferCache* cache, bool line_open) {
    if (FinishSavingFile(cache) != 0) {
        printf("%s Warning: cache file %s was not saved (%s).\n", line_open ? "\n" : "",
               cache->path.c_str(), strerror(cache->error));
    }
}

void AbandonTransferCache(TransferCache* cache) {
    if (cache->mode == CACHE_WRITE) {
        AbandonSaving(cache, ECANCELED);
    } else if (cache->mode == CACHE_READ) {
        fclose(cache->file);
    }
    cache->file = nullptr;
    cache->mode = CACHE_NONE;
}

void EncodeCacheRecord(const ShRgb* vector, int coeff_count, unsigned char* bytes) {
    for (int i = 0; i < coeff_count; ++i) {
        StoreDouble(vector[i].r, bytes + 24 * static_cast<size_t>(i));
        StoreDouble(vector[i].g, bytes + 24 * static_cast<size_t>(i) + 8);
        StoreDouble(vector[i].b, bytes + 24 * static_cast<size_t>(i) + 16);
    }
}

void DecodeCacheRecord(const unsigned char* bytes, int coeff_count, ShRgb* vector) {
    for (int i = 0; i < coeff_count; ++i) {
        vector[i].r = LoadDouble(bytes + 24 * static_cast<size_t>(i));
        vector[i].g = LoadDouble(bytes + 24 * static_cast<size_t>(i) + 8);
        vector[i].b = LoadDouble(bytes + 24 * static_cast<size_t>(i) + 16);
    }
}
