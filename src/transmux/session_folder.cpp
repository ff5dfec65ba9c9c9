#include "transmux/session_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/files.h"

namespace mirava::transmux {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || !*value)
        return std::nullopt;
    return std::string(value);
}

std::string shown(const fs::path& path) { return lossy_utf8(path.string()); }

// One folder of the chain: made 0700 when missing, then checked without
// following a link.
Status ensure_private_folder(const fs::path& folder)
{
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return make_error("session_folder.create", os_error_text(errno));
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0)
        return make_error("session_folder.create", os_error_text(errno));
    if (S_ISLNK(st.st_mode))
        return make_error("session_folder.link",
                          fmt::format("The stream playback folder {} is a symbolic link; it is not used.",
                                      shown(folder)));
    if (!S_ISDIR(st.st_mode))
        return make_error("session_folder.not_folder",
                          fmt::format("The stream playback folder {} is not a folder; it is not used.",
                                      shown(folder)));
    if (st.st_uid != ::geteuid())
        return make_error("session_folder.owner",
                          fmt::format("The stream playback folder {} belongs to another user; it is not used.",
                                      shown(folder)));
    // Ours, but readable by others (an older run, a umask): close it.
    if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return make_error("session_folder.create", os_error_text(errno));
    return {};
}

}  // namespace

fs::path session_base_path(const std::optional<std::string>& xdg_runtime_dir, const fs::path& temp_dir, unsigned uid)
{
    if (xdg_runtime_dir && fs::path(*xdg_runtime_dir).is_absolute())
        return fs::path(*xdg_runtime_dir) / "Mirava" / "MiravaStreamPlayback";
    return temp_dir / fmt::format("MiravaStreamPlayback-{}", uid);
}

namespace {

fs::path temp_folder()
{
    if (auto tmp = env("TMPDIR"); tmp && fs::path(*tmp).is_absolute())
        return *tmp;
    return "/tmp";
}

// The folder below which every folder is made and checked: the runtime
// folder itself is the system's (made 0700 for the user at login).
fs::path private_root(const fs::path& base)
{
    auto xdg = env("XDG_RUNTIME_DIR");
    if (xdg && fs::path(*xdg).is_absolute())
        return *xdg;
    return base.parent_path();
}

}  // namespace

fs::path session_base_path() { return session_base_path(env("XDG_RUNTIME_DIR"), temp_folder(), ::geteuid()); }

namespace {

// Makes (or checks) every folder from the private root down to `base`
// with mode 0700; refuses a link or a folder owned by someone else.
Status ensure_private_base(const fs::path& base, const fs::path& root)
{
    auto relative = base.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..")
        return ensure_private_folder(base);
    fs::path folder = root;
    for (const auto& part : relative) {
        folder /= part;
        if (auto ok = ensure_private_folder(folder); !ok)
            return ok;
    }
    return {};
}

fs::path lock_path_of(const fs::path& folder)
{
    fs::path lock = folder;
    lock += ".lock";
    return lock;
}

// The lock file `fd` is still the one at `path` (a sweep may have removed
// it between our open and our lock).
bool still_at(int fd, const fs::path& path)
{
    struct stat held{}, named{};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

int open_lock(const fs::path& path)
{
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// The locks this process holds, by folder; closing one gives it up.
struct Claims {
    std::mutex mutex;
    std::map<fs::path, int> fds;
};

Claims& claims()
{
    static Claims table;
    return table;
}

Result<int> claim(const fs::path& lock)
{
    // A sweep holds a lock only while it looks at one folder, and ids are
    // fresh: a lock still held after a few tries belongs to a folder in use.
    for (int attempt = 0; attempt < 20; ++attempt) {
        int fd = open_lock(lock);
        if (fd < 0)
            return make_error("session_folder.create", os_error_text(errno));
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            ::close(fd);
            if (err != EWOULDBLOCK)
                return make_error("session_folder.create", os_error_text(err));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (still_at(fd, lock))
            return fd;
        ::close(fd);
    }
    return make_error("session_folder.create", os_error_text(EEXIST));
}

bool is_session_id(std::string_view name)
{
    if (name.size() != 32)
        return false;
    for (char c : name)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

}  // namespace

Result<fs::path> create_session_folder(const fs::path& base, const fs::path& root, const std::string& id)
{
    if (auto ok = ensure_private_base(base, root); !ok)
        return ok.error();
    fs::path folder = base / id;
    const fs::path lock = lock_path_of(folder);
    auto fd = claim(lock);
    if (!fd)
        return fd.error();
    if (::mkdir(folder.c_str(), 0700) != 0) {
        const int err = errno;
        ::unlink(lock.c_str());
        ::close(*fd);
        return make_error("session_folder.create", os_error_text(err));
    }
    std::lock_guard guard(claims().mutex);
    claims().fds[folder] = *fd;
    return folder;
}

Result<fs::path> create_session_folder(const std::string& id)
{
    const fs::path base = session_base_path();
    return create_session_folder(base, private_root(base), id);
}

void remove_session_folder(const fs::path& folder)
{
    std::error_code ec;
    fs::remove_all(folder, ec);
    int fd = -1;
    {
        std::lock_guard guard(claims().mutex);
        if (auto it = claims().fds.find(folder); it != claims().fds.end()) {
            fd = it->second;
            claims().fds.erase(it);
        }
    }
    if (fd < 0)
        return;
    // Unlinked before it is given up, so no one else can lock it and see
    // a folder that is still being removed.
    ::unlink(lock_path_of(folder).c_str());
    ::close(fd);
}

std::size_t remove_ended_session_folders(const fs::path& base, const fs::path& root)
{
    struct stat st{};
    if (::lstat(base.c_str(), &st) != 0 || !ensure_private_base(base, root))
        return 0;
    std::vector<std::string> ids;
    std::error_code ec;
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const bool lock = name.size() == 37 && name.ends_with(".lock");
        std::string id = lock ? name.substr(0, 32) : name;
        if (is_session_id(id) && std::find(ids.begin(), ids.end(), id) == ids.end())
            ids.push_back(id);
    }
    std::size_t removed = 0;
    for (const auto& id : ids) {
        const fs::path folder = base / id;
        const fs::path lock = lock_path_of(folder);
        int fd = open_lock(lock);
        if (fd < 0)
            continue;
        // Held: a running process (this one too) still serves the folder.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !still_at(fd, lock)) {
            ::close(fd);
            continue;
        }
        std::error_code remove_ec;
        if (fs::remove_all(folder, remove_ec) > 0)
            ++removed;
        ::unlink(lock.c_str());
        ::close(fd);
    }
    return removed;
}

std::size_t remove_ended_session_folders()
{
    const fs::path base = session_base_path();
    return remove_ended_session_folders(base, private_root(base));
}

}  // namespace mirava::transmux
