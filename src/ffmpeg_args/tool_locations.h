#pragma once
// Where the external programs are. Nothing is cached: every call looks
// again, so a copy placed into or removed from a Tools folder is seen at
// the next call.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirava::ffmpeg_args {

// Tried, in this order, in every folder searched.
inline constexpr std::string_view FFMPEG_CANDIDATE_NAMES[] = {"ffmpeg.exe", "ffmpeg-x86_64-pc-windows-msvc.exe",
                                                             "ffmpeg"};
inline constexpr std::string_view FFMPEG_NOT_FOUND = "ffmpeg was not found in the app bundle.";

// The places looked at; `locate_ffmpeg` fills them from the process.
struct ToolPlaces {
    std::optional<std::filesystem::path> resource_dir;    // the application's resources
    std::optional<std::filesystem::path> executable_dir;  // folder of the running program
    std::optional<std::string> search_path;               // PATH's form; the process's when absent
};

// base/Tools/{name} for the first candidate name that is a file.
std::optional<std::filesystem::path> find_ffmpeg_in_tools_dir(const std::filesystem::path& base);

// Tools beside the resources, beside the executable, then "ffmpeg" on the
// search path (Debian's package). The working folder is never searched: the
// folder Mirava happens to be started from must not choose the program that
// is run on cast URLs.
std::optional<std::filesystem::path> locate_ffmpeg_in(const ToolPlaces& places);
// `resource_dir` is the application's resource folder, given by its owner
// (Application::resource_dir()); an empty path counts as none.
std::optional<std::filesystem::path> locate_ffmpeg(std::optional<std::filesystem::path> resource_dir);

// curl on the search path, else the bare name "curl" (starting it then
// fails and the caller reports that).
std::filesystem::path locate_curl();

}  // namespace mirava::ffmpeg_args
