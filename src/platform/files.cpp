#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include "base/text.h"
#include "platform/uuid.h"

namespace mirava::platform {

namespace fs = std::filesystem;

Status create_folders(const fs::path& path)
{
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec)
        return Error("folder.create", os_error_text(ec));
    return {};
}

Status write_all(int fd, std::string_view bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Error("file.write", os_error_text(n < 0 ? errno : EIO));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

namespace {

// Reads `fd` to its end and closes it; more than `max_bytes` is an error.
Result<std::string> read_and_close(int fd, std::uint64_t max_bytes)
{
    std::string out;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return Error("file.read", os_error_text(err));
        }
        if (n == 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
        if (out.size() > max_bytes) {
            ::close(fd);
            return Error("file.too_large", "The file is too large.");
        }
    }
    ::close(fd);
    return out;
}

}  // namespace

Result<std::string> read_file(const fs::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Error("file.read", os_error_text(errno));
    return read_and_close(fd, std::numeric_limits<std::uint64_t>::max());
}

Result<std::string> read_regular_file(const fs::path& path, std::uint64_t max_bytes)
{
    const auto refuse = [](const struct stat& st, std::uint64_t max) -> std::optional<Error> {
        if (!S_ISREG(st.st_mode))
            return Error("file.not_regular", "The file is not a regular file.");
        if (static_cast<std::uint64_t>(st.st_size) > max)
            return Error("file.too_large", "The file is too large.");
        return std::nullopt;
    };
    // Checked before the open too: opening a FIFO or a device may block or
    // have effects of its own.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return Error("file.read", os_error_text(errno));
    if (auto refused = refuse(st, max_bytes))
        return *refused;
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return Error("file.read", os_error_text(errno));
    // The name may have been swapped in between: what counts is what was opened.
    std::optional<Error> refused;
    if (::fstat(fd, &st) != 0)
        refused = Error("file.read", os_error_text(errno));
    else
        refused = refuse(st, max_bytes);
    if (refused) {
        ::close(fd);
        return *refused;
    }
    // A file that grows while it is read stops at the bound all the same.
    return read_and_close(fd, max_bytes);
}

namespace {

constexpr std::size_t TEMPORARY_TAG_LENGTH = 8;

// "<name>.<8 hex digits>.tmp", beside the file it replaces.
fs::path temporary_path_for(const fs::path& path)
{
    fs::path temp = path;
    temp += "." + new_uuid_v4_simple().substr(0, TEMPORARY_TAG_LENGTH) + ".tmp";
    return temp;
}

bool is_temporary_name_for(std::string_view target_name, std::string_view name)
{
    if (!name.starts_with(target_name) || !name.ends_with(".tmp"))
        return false;
    name.remove_prefix(target_name.size());
    name.remove_suffix(4);
    if (name.size() != 1 + TEMPORARY_TAG_LENGTH || name.front() != '.')
        return false;
    return std::all_of(name.begin() + 1, name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The mode the replacement must carry: the existing file's, so that a
// rename never widens or narrows what the user set. A file the user made
// read-only (no write bit at all) is refused even where the process could
// write it anyway (root), as the user asked it to be left alone.
Result<std::optional<mode_t>> mode_to_keep(const fs::path& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return errno == ENOENT ? Result<std::optional<mode_t>>(std::nullopt) : Error("file.write", os_error_text(errno));
    if (!S_ISREG(st.st_mode))
        return std::optional<mode_t>();  // the rename over it fails and says why
    if ((st.st_mode & 0222) == 0)
        return Error("file.write", os_error_text(EACCES));
    if (::access(path.c_str(), W_OK) != 0)
        return Error("file.write", os_error_text(errno));
    return std::optional<mode_t>(st.st_mode & 07777);
}

}  // namespace

FileFlusher::~FileFlusher()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable())
        thread_.join();
}

void FileFlusher::flush(fs::path path)
{
    {
        std::lock_guard lock(mutex_);
        if (std::find(queue_.begin(), queue_.end(), path) == queue_.end())
            queue_.push_back(std::move(path));
        if (!thread_.joinable())
            thread_ = std::thread([this] { run(); });
    }
    wake_.notify_one();
}

void FileFlusher::wait_idle()
{
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

namespace {

// A file that is gone or cannot be opened has nothing left to flush.
void sync_path(const fs::path& path, int flags)
{
    int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

void FileFlusher::run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty())
            return;  // stopping, with everything flushed
        fs::path path = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        lock.unlock();
        sync_path(path, O_RDONLY);
        // The rename is an entry of the folder.
        sync_path(path.parent_path(), O_RDONLY | O_DIRECTORY);
        lock.lock();
        busy_ = false;
        idle_.notify_all();
    }
}

Status write_file_atomically(const fs::path& path, std::string_view bytes, FileFlusher* flusher)
{
    auto mode = mode_to_keep(path);
    if (!mode)
        return mode.error();
    const fs::path temp = temporary_path_for(path);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return Error("file.write", os_error_text(errno));
    auto fail = [&](int err) -> Status {
        ::close(fd);
        ::unlink(temp.c_str());
        return Error("file.write", os_error_text(err));
    };
    if (*mode && ::fchmod(fd, **mode) != 0)
        return fail(errno);
    if (auto written = write_all(fd, bytes); !written) {
        ::close(fd);
        ::unlink(temp.c_str());
        return written;
    }
    if (!flusher && ::fsync(fd) != 0)
        return fail(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return Error("file.write", os_error_text(err));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return Error("file.write", os_error_text(err));
    }
    if (flusher)
        flusher->flush(path);
    return {};
}

void remove_leftover_temporaries(const fs::path& path)
{
    const std::string target_name = path.filename().string();
    std::error_code ec;
    for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // A folder of that name is not ours to remove.
        std::error_code type_ec;
        if (is_temporary_name_for(target_name, name) && !it->is_directory(type_ec))
            ::unlink(it->path().c_str());
    }
}

}  // namespace mirava::platform
