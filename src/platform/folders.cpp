/*
 * Resolves the per-user folders from environment variables, falling back to fixed places under the
 * home folder. Lookups go through absolute_env, so an unset, empty or relative variable counts as
 * missing and the next choice is tried. Only downloads_dir also reads a file, user-dirs.dirs in
 * the config folder. Nothing is cached or created here, and temp_dir is the one lookup that has an
 * answer in every case.
 */
#include "platform/folders.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace mirava::platform {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env(const char* name)
{
    if (const char* v = std::getenv(name))
        return std::string(v);
    return std::nullopt;
}

// XDG base folders must be absolute; a relative value is ignored.
std::optional<fs::path> absolute_env(const char* name)
{
    auto v = env(name);
    if (v && !v->empty() && (*v)[0] == '/')
        return fs::path(*v);
    return std::nullopt;
}

std::optional<fs::path> config_home()
{
    if (auto p = absolute_env("XDG_CONFIG_HOME"))
        return p;
    if (auto home = home_dir())
        return *home / ".config";
    return std::nullopt;
}

// One line of user-dirs.dirs: XDG_DOWNLOAD_DIR="$HOME/Downloads".
std::optional<fs::path> parse_user_dir_line(std::string_view line, std::string_view key, const fs::path& home)
{
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
        line.remove_prefix(1);
    if (!line.starts_with(key))
        return std::nullopt;
    line.remove_prefix(key.size());
    if (!line.starts_with("=\""))
        return std::nullopt;
    line.remove_prefix(2);
    // The last quote on the line ends the value, so escaped quotes inside it are kept.
    auto end = line.rfind('"');
    if (end == std::string_view::npos)
        return std::nullopt;
    line = line.substr(0, end);
    std::string value;
    // Undoes backslash escapes: `a\"b` becomes `a"b`. A lone backslash at the end stays as it is.
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size())
            value += line[++i];
        else
            value += line[i];
    }
    if (value.starts_with("$HOME")) {
        auto rest = value.substr(5);
        if (rest.empty())
            return home;  // "$HOME" alone means the user disabled the folder
        // Refuses a longer name such as $HOMEWORK. Below, the slash is cut off because joining an
        // absolute path would replace `home`.
        if (rest[0] != '/')
            return std::nullopt;
        return home / rest.substr(1);
    }
    if (!value.empty() && value[0] == '/')
        return fs::path(value);
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> home_dir()
{
    if (auto p = absolute_env("HOME"))
        return p;
    return std::nullopt;
}

std::optional<fs::path> roaming_app_data_dir()
{
    if (auto p = absolute_env("XDG_DATA_HOME"))
        return p;
    if (auto home = home_dir())
        return *home / ".local" / "share";
    return std::nullopt;
}

std::optional<fs::path> local_app_data_dir()
{
    if (auto p = absolute_env("XDG_STATE_HOME"))
        return p;
    if (auto home = home_dir())
        return *home / ".local" / "state";
    return std::nullopt;
}

std::optional<fs::path> downloads_dir()
{
    auto home = home_dir();
    if (!home)
        return std::nullopt;
    if (auto config = config_home()) {
        // When the file is missing, the first getline fails and the default below applies.
        std::ifstream in(*config / "user-dirs.dirs");
        std::string line;
        while (std::getline(in, line)) {
            if (auto p = parse_user_dir_line(line, "XDG_DOWNLOAD_DIR", *home)) {
                // An entry equal to the home folder is passed over; a later line may still supply
                // a folder.
                if (*p != *home)
                    return p;
            }
        }
    }
    return *home / "Downloads";
}

fs::path temp_dir()
{
    if (auto p = absolute_env("XDG_RUNTIME_DIR")) {
        std::error_code ec;
        if (fs::is_directory(*p, ec))
            return *p;
    }
    if (auto p = absolute_env("TMPDIR"))
        return *p;
    return fs::path("/tmp");
}

}  // namespace mirava::platform
