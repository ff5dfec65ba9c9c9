#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "platform/uuid.h"

namespace mirava::platform {

namespace fs = std::filesystem;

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

Result<std::string> read_file(const fs::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Error("file.read", os_error_text(errno));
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
    }
    ::close(fd);
    return out;
}

namespace {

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

Status write_file_atomically(const fs::path& path, std::string_view bytes)
{
    auto mode = mode_to_keep(path);
    if (!mode)
        return mode.error();
    fs::path temp = path;
    temp += "." + new_uuid_v4_simple().substr(0, 8) + ".tmp";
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
    if (::fsync(fd) != 0)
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
    return {};
}

}  // namespace mirava::platform
