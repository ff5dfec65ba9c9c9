#pragma once
// A 320-pixel JPEG frame of a download, made by ffmpeg from its finished
// file or, when there is none, from the received URL. Nothing is kept:
// every call runs ffmpeg anew, at most three seek points per source.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ffmpeg_args/direct_source.h"
#include "ffmpeg_args/ffmpeg_input.h"
#include "models/records.h"
#include "outbound_proxy/outbound_proxy.h"
#include "platform/process.h"
#include "base/result.h"

namespace mirava::thumbnails {

inline constexpr std::chrono::milliseconds THUMBNAIL_TIMEOUT{8000};

struct PreviewSource {
    enum class Kind { local, remote };
    Kind kind = Kind::local;
    std::filesystem::path path;  // local: the output file
    std::string url;             // remote: the item's URL
    bool operator==(const PreviewSource&) const = default;
};

bool is_previewable_url(std::string_view url);
// The finished (completed or stopped) file with data, else a previewable
// URL, else "The download does not have previewable media yet.".
Result<PreviewSource> preview_source(const models::DownloadTask& task);

// ffmpeg's arguments for one frame at `seek` from `input`.
std::vector<std::string> thumbnail_args(std::string_view seek, const ffmpeg_args::FfmpegInput& input);

struct ThumbnailTools {
    boost::asio::any_io_executor executor;
    std::shared_ptr<platform::ChildRegistry> children;
    std::filesystem::path ffmpeg;
    ffmpeg_args::DirectCdn cdn;
    std::chrono::milliseconds timeout = THUMBNAIL_TIMEOUT;  // per ffmpeg run
    // Where the direct-CDN input line goes; the caller's log (never null).
    runtime::DiagnosticsLog* log = nullptr;
    // ffmpeg's environment changes: its requests go through the outbound proxy.
    outbound_proxy::EnvironmentChanges fetch_environment = {};
};

// The JPEG bytes, or the last seek point's error.
boost::asio::awaitable<Result<std::string>> generate_thumbnail(const ThumbnailTools& tools, PreviewSource source);

// The source choice, the run and the URL fallback for one task.
boost::asio::awaitable<Result<std::string>> thumbnail_for_task(const ThumbnailTools& tools, models::DownloadTask task);

}  // namespace mirava::thumbnails
