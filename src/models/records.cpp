/*
 * Maps the record enums to and from their text and makes the first settings. Both parsers compare
 * against the text that the JSON functions return, so each spelling is written down once and
 * reading cannot drift from writing. Text from a page takes the more lenient
 * stream_kind_from_page, which has no failure result.
 */
#include "models/records.h"

#include "base/text.h"

namespace mirava::models {

std::string_view stream_kind_json_text(StreamKind kind)
{
    switch (kind) {
    case StreamKind::vod: return "vod";
    case StreamKind::live: return "live";
    case StreamKind::unknown: break;
    }
    // Reached for unknown and for a value outside the enum. With no default label, compilers can
    // warn when a new enumerator lacks a case.
    return "unknown";
}

std::string_view debug_stream_kind(StreamKind kind)
{
    switch (kind) {
    case StreamKind::vod: return "Vod";
    case StreamKind::live: return "Live";
    case StreamKind::unknown: break;
    }
    return "Unknown";
}

// Case matters: "VOD" gives nullopt. A new enumerator must join this list too, or its text could
// be written but not read back.
std::optional<StreamKind> parse_stream_kind(std::string_view text)
{
    for (auto kind : {StreamKind::unknown, StreamKind::vod, StreamKind::live})
        if (text == stream_kind_json_text(kind))
            return kind;
    return std::nullopt;
}

StreamKind stream_kind_from_page(std::string_view text)
{
    if (ascii_iequal(text, "live"))
        return StreamKind::live;
    if (ascii_iequal(text, "vod"))
        return StreamKind::vod;
    return StreamKind::unknown;
}

std::string_view download_status_json_text(DownloadStatus status)
{
    switch (status) {
    case DownloadStatus::pending: return "pending";
    case DownloadStatus::downloading: return "downloading";
    case DownloadStatus::completed: return "completed";
    case DownloadStatus::failed: return "failed";
    case DownloadStatus::stopped: return "stopped";
    }
    // Only a value outside the enum gets here; its text then reads back as pending, which
    // is_active counts as active.
    return "pending";
}

std::optional<DownloadStatus> parse_download_status(std::string_view text)
{
    for (auto status : {DownloadStatus::pending, DownloadStatus::downloading, DownloadStatus::completed,
                        DownloadStatus::failed, DownloadStatus::stopped})
        if (text == download_status_json_text(status))
            return status;
    return std::nullopt;
}

// Calls ids twice, first for the name and then for the udn, so a source with fixed ids must supply
// them in that order. A first id starting "3fa9" gives "Mirava-3FA9".
AppSettings default_settings(const platform::IdSource& ids)
{
    // The name and the udn come from two independent UUIDs so that the name
    // says nothing about the udn a peer sees.
    std::string suffix = ids().substr(0, 4);
    for (char& c : suffix)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');

    AppSettings settings;
    settings.device_name = "Mirava-" + suffix;
    settings.udn = "uuid:" + ids();
    settings.auto_play = false;
    settings.dark_mode = true;
    settings.downloads_enabled = false;
    return settings;
}

bool variants_equal(const std::vector<MediaVariant>& a, const std::vector<MediaVariant>& b)
{
    // Optional members compare absent != present(0), which is the rule.
    return a == b;
}

}  // namespace mirava::models
