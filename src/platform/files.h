#pragma once
// Whole-file reads and writes.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/result.h"

namespace mirava::platform {

// Creates the folder and its missing ancestors (an existing folder is
// fine); the error is the OS text.
Status create_folders(const std::filesystem::path& path);

// Writes all of `bytes` to `fd`, retrying interrupted and partial writes.
// The error is the OS text of the failed write ("os error 5" for a write
// of nothing).
Status write_all(int fd, std::string_view bytes);

Result<std::string> read_file(const std::filesystem::path& path);

// Reads a regular file (links followed) of at most `max_bytes`. Anything
// else (a FIFO, a device, a folder, a larger file) is refused without
// reading a byte of it, so a stand-in for a state file can neither hang
// the reader nor fill its memory.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// Flushes files to the disk (fsync, then their folder's) on a thread of
// its own, so that a save need not wait for the disk: an fsync on a busy
// disk also waits for what other files still have to write out (seen to
// take a quarter of a second beside a running download). The thread starts
// with the first file; the destructor flushes what is queued and joins it.
class FileFlusher {
public:
    FileFlusher() = default;
    ~FileFlusher();
    FileFlusher(const FileFlusher&) = delete;
    FileFlusher& operator=(const FileFlusher&) = delete;

    // Queues `path` (once, however often it is handed in before its turn).
    void flush(std::filesystem::path path);
    // Returns once everything queued so far is flushed.
    void wait_idle();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::filesystem::path> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// Writes a temporary file beside `path` and renames it over `path`, so a
// crash never leaves a half-written file behind. Without a flusher the
// temporary file is synced before the rename. With one, the rename comes
// first and the flusher syncs the file soon after: the rename replaces a
// file whose data may not be on the disk yet, which ext4 and btrfs (and
// the like) guard against by writing the new file's data before they
// commit a rename over an older one.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                             FileFlusher* flusher = nullptr);

// Removes the temporary files that write_file_atomically() leaves beside
// `path` when the process is killed mid-write. Only names of that form are
// touched; call it before anything writes `path`.
void remove_leftover_temporaries(const std::filesystem::path& path);

}  // namespace mirava::platform
