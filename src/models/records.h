#pragma once
// The records the application keeps and sends to its pages. Member order is
// the JSON order (see models/json.h).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/uuid.h"

namespace mirava::models {

enum class StreamKind { unknown, vod, live };

enum class DownloadStatus { pending, downloading, completed, failed, stopped };

inline bool is_active(DownloadStatus s) { return s == DownloadStatus::pending || s == DownloadStatus::downloading; }

// "unknown" / "vod" / "live"
std::string_view stream_kind_json_text(StreamKind kind);
// "Unknown" / "Vod" / "Live": the text of log lines.
std::string_view debug_stream_kind(StreamKind kind);
std::optional<StreamKind> parse_stream_kind(std::string_view text);
// The streamKind a page hands to a command: "live" or "vod" with ASCII case
// ignored and nothing trimmed; any other text is unknown.
StreamKind stream_kind_from_page(std::string_view text);

std::string_view download_status_json_text(DownloadStatus status);
std::optional<DownloadStatus> parse_download_status(std::string_view text);

struct AppSettings {
    std::string device_name;    // "deviceName"
    std::string udn;            // "udn": "uuid:" + UUID text
    bool auto_play = false;     // "autoPlay"
    bool dark_mode = true;      // "darkMode"
    bool downloads_enabled = false;  // "downloadsEnabled"
    bool operator==(const AppSettings&) const = default;
};

struct MediaVariant {
    std::string label;
    std::string url;
    std::optional<std::uint64_t> bandwidth;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    bool operator==(const MediaVariant&) const = default;
};

struct CastMediaItem {
    std::string id;
    std::string url;
    std::optional<std::string> dedupe_key;  // "dedupeKey"
    std::string title;
    std::string received_at;                // "receivedAt"
    std::string source;
    StreamKind stream_kind = StreamKind::unknown;  // "streamKind"
    std::vector<MediaVariant> variants;
    bool operator==(const CastMediaItem&) const = default;
};

struct DownloadTask {
    std::string id;
    CastMediaItem item;
    StreamKind stream_kind = StreamKind::unknown;  // "streamKind"
    std::string output_path;                       // "outputPath"
    DownloadStatus status = DownloadStatus::pending;
    double progress = 0.0;
    std::uint64_t downloaded_size = 0;             // "downloadedSize"
    std::string speed;
    std::string message;
    std::string created_at;                        // "createdAt"
    bool operator==(const DownloadTask&) const = default;
};

struct ServiceStatus {
    bool is_running = false;                 // "isRunning"
    std::string device_ip;                   // "deviceIp"
    std::optional<std::uint16_t> http_port;  // "httpPort"
    std::string message = "Starting";
    bool operator==(const ServiceStatus&) const = default;
};

struct AppStateSnapshot {
    AppSettings settings;
    ServiceStatus service;
    std::vector<CastMediaItem> received_items;  // "receivedItems", newest first
    std::vector<DownloadTask> downloads;
    std::string download_directory;             // "downloadDirectory"
    bool operator==(const AppStateSnapshot&) const = default;
};

struct PreparedStream {
    std::string id;
    std::string playback_url;  // "playbackUrl"
    bool operator==(const PreparedStream&) const = default;
};

struct PlayEventPayload {
    CastMediaItem item;
    std::optional<PreparedStream> prepared_stream;  // "preparedStream"
};

// A new AppSettings with a fresh name ("Mirava-XXXX", from the first four
// characters of one id, upper case) and udn ("uuid:" and another id).
AppSettings default_settings(const platform::IdSource& ids);

// Same length and, position by position, all five members equal.
bool variants_equal(const std::vector<MediaVariant>& a, const std::vector<MediaVariant>& b);

}  // namespace mirava::models
