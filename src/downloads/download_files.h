#pragma once
// The files of a download: the output name chosen for a new task, the
// temporary file the tool writes, the partial file kept after a stop or a
// failure, the final rename and the deletions. Plain blocking calls; none
// takes the state lock.
//
// Every download has up to three files in its output's folder:
//   output     "{label}_{timestamp}_{title}.{ext}" ("{stem} {i}.{ext}" on a collision)
//   temporary  "temp_{32 hex}_{output name}"     written by ffmpeg or curl
//   partial    "partial_{output name}"           kept after a stop or failure
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "models/records.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/uuid.h"
#include "base/result.h"
#include "runtime/task_group.h"

namespace mirava::downloads {

namespace fs = std::filesystem;

// A temporary file below this size is not worth keeping as partial output.
inline constexpr std::uint64_t PARTIAL_KEEP_MIN_BYTES = 102400;
inline constexpr std::string_view LIVE_LABEL = "直播流";
inline constexpr std::string_view VIDEO_LABEL = "视频";

// Keeps ASCII digits and letters, '-', '.' and the CJK Unified Ideographs
// (U+4E00..U+9FFF); every other character becomes one '_'. Invalid UTF-8
// reads as U+FFFD first, so it becomes '_' too.
std::string sanitize_file_name(std::string_view text);
std::string clean_file_name_part(std::string_view text);

// "直播流" for a live item or a URL with a live marker, else "视频".
std::string_view download_label(const models::CastMediaItem& item);
// The title part: the cleaned title (40 characters), else the last 20
// characters of the cleaned URL, else "Received_Media".
std::string download_title(const models::CastMediaItem& item);
// "{label}_{%Y%m%d_%H%M%S in local time}_{title}.{flv|mp4}"
std::string download_file_name(const models::CastMediaItem& item, std::chrono::system_clock::time_point now);

// The new pending task for `item` with a free output path in `folder`; its
// name's time and its own come from `wall_clock`, its id from `ids`.
models::DownloadTask create_download_task(models::CastMediaItem item, const fs::path& folder,
                                          const platform::IdSource& ids, const platform::WallClock& wall_clock);

// A path's text as a task stores it (invalid UTF-8 replaced).
std::string path_text(const fs::path& path);

fs::path temp_output_path(const fs::path& output);
fs::path partial_output_path(const fs::path& output);

struct PartialOutput {
    fs::path path;
    std::uint64_t size = 0;
    bool operator==(const PartialOutput&) const = default;
};

// Turns a large enough temporary file into the output's partial file
// (replacing an older one) and deletes a smaller one. Never fails.
std::optional<PartialOutput> keep_partial_output(const fs::path& temp, const fs::path& output);

// Moves the finished temporary file to the output; the output's size.
Result<std::uint64_t> finalize_download_file(const fs::path& temp, const fs::path& output);

// Whether the output's folder takes a new file: one is made beside the
// output and removed at once. A tool would report a read-only or full
// folder in its own words, after it had opened its input; this names the
// folder's error: "Failed to save file: Read-only file system (os error 30)".
Status check_output_folder(const fs::path& output);

// Reads back what a tool that exited with success wrote. A tool whose
// disk filled while it wrote the file's end can still exit 0, so an MP4
// must be whole: its top-level boxes fill the file exactly, and its index
// ('moov') is among them. Other containers have no index at their end and
// need only be readable. The error reads "Failed to save file: ..." with
// the system's text (a full disk when the folder's file system has no room
// left).
Status check_saved_media(const fs::path& file);

// Whether the temporary file a killed run left is a whole download: an MP4
// whose boxes fill it exactly and end with the fragment index ('mfra'),
// which ffmpeg writes only as it ends by itself (it dies with the program,
// so a kill never has it close a file early). Any other file, a cut one or
// one of another container, reads as not finished.
bool holds_finished_download(const fs::path& temp);

// The temporary file a run that never ended (the program was killed) left
// for `output`: "temp_{32 hex}_{output name}" in its folder, the newest
// when there are several.
std::optional<fs::path> find_interrupted_temp(const fs::path& output);

// Deletes `first`, `output` and the output's partial file, each when it is
// a file; every failure is reported, none stops the others.
Status delete_download_files(const fs::path& first, const fs::path& output);
// A task's output and its partial file; nothing for a blank path.
Status delete_download_output(std::string_view output_text);

// Starts the desktop's file manager on `folder` (xdg-open with the folder
// as its one argument) without waiting; the child is reaped by a task of
// `tasks`. The error is the start's OS error text.
Status open_folder_in_file_manager(boost::asio::any_io_executor executor,
                                   std::shared_ptr<platform::ChildRegistry> children, runtime::TaskGroup& tasks,
                                   const fs::path& folder);

}  // namespace mirava::downloads
