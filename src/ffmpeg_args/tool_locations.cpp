/*
 * Finds the external programs by looking at the file system on each call. `locate_ffmpeg` gathers
 * the places and `locate_ffmpeg_in` goes through them, trying Tools folders before the search
 * path.
 */
#include "ffmpeg_args/tool_locations.h"

#include "platform/process.h"

namespace mirava::ffmpeg_args {

namespace {

// Exists (links followed) and is not a folder.
bool is_file(const std::filesystem::path& p)
{
    // The error code keeps a missing or unreadable path from throwing; it simply counts as no
    // file.
    std::error_code ec;
    auto st = std::filesystem::status(p, ec);
    return !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st) &&
           !std::filesystem::is_symlink(st);
}

std::optional<std::filesystem::path> executable_dir()
{
    std::error_code ec;
    // On Linux this link names the running program itself, whatever the working folder or the
    // command it was started with.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path())
        return std::nullopt;
    return exe.parent_path();
}

}  // namespace

std::optional<std::filesystem::path> find_ffmpeg_in_tools_dir(const std::filesystem::path& base)
{
    auto tools = base / "Tools";
    for (auto name : FFMPEG_CANDIDATE_NAMES) {
        auto candidate = tools / name;
        if (is_file(candidate))
            return candidate;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> locate_ffmpeg_in(const ToolPlaces& places)
{
    // Resources come first, so a copy there wins over one beside the executable; absent places are
    // skipped.
    for (const auto& base : {places.resource_dir, places.executable_dir})
        if (base)
            if (auto found = find_ffmpeg_in_tools_dir(*base))
                return found;
    return platform::find_program("ffmpeg", places.search_path);
}

std::optional<std::filesystem::path> locate_ffmpeg(std::optional<std::filesystem::path> resource_dir)
{
    ToolPlaces places;
    if (resource_dir && !resource_dir->empty())
        places.resource_dir = std::move(resource_dir);
    places.executable_dir = executable_dir();
    return locate_ffmpeg_in(places);
}

std::filesystem::path locate_curl()
{
    if (auto found = platform::find_program("curl"))
        return *found;
    return "curl";
}

}  // namespace mirava::ffmpeg_args
