#include "transmux/session_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/files.h"

namespace mirava {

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

Result<fs::path> create_session_folder(const fs::path& base, const fs::path& root, const std::string& id)
{
    if (auto ok = ensure_private_base(base, root); !ok)
        return ok.error();
    fs::path folder = base / id;
    if (::mkdir(folder.c_str(), 0700) != 0)
        return make_error("session_folder.create", os_error_text(errno));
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
}

}  // namespace mirava
