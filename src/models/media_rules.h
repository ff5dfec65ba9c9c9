#pragma once
// Rules around the received-media list and download tasks. Plain functions:
// callers hold the state lock while they pass the lists in.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/records.h"
#include "platform/clock.h"
#include "platform/uuid.h"

namespace mirava::models {

// The received list keeps this many of the newest items: every state event
// carries the whole list, so a flood of casts must not grow it for ever.
inline constexpr std::size_t MAX_RECEIVED_ITEMS = 500;
// ... and only as many of its newest items as fit this many bytes in their
// JSON form, so that one state event stays well under a megabyte however
// long the URLs, titles and variant lists of a flood of casts are.
inline constexpr std::size_t MAX_RECEIVED_LIST_BYTES = 512 * 1024;
// What one item may hold, so that one cast pushes out only a few older
// items: its title is cut at this many characters (a character stays
// whole), ...
inline constexpr std::size_t MAX_RECEIVED_TITLE_CHARS = 4096;
// ... a dedupe key longer than this is dropped (the item then dedupes by
// its URL, which the receiver already bounds alike) ...
inline constexpr std::size_t MAX_RECEIVED_KEY_BYTES = 16 * 1024;
// ... and it keeps only the first variants with which its JSON stays
// within this many bytes.
inline constexpr std::size_t MAX_RECEIVED_ITEM_BYTES = 64 * 1024;

struct LastRemotePlay {
    std::string key;
    std::chrono::steady_clock::time_point at;
};

// The new item's id comes from `ids`, its received time from `wall_clock`.
CastMediaItem new_received_item(std::string url, std::optional<std::string> title, const platform::IdSource& ids,
                                const platform::WallClock& wall_clock);
std::string title_from_url(std::string_view url);
// The item's own dedupe key, trimmed, or else its URL's urls::normalize_url.
std::string media_key(const CastMediaItem& item);
// Applies the bounds of one item above: the cut title, the dropped key,
// the variants that fit.
void bound_received_item(CastMediaItem& item);
// Inserts at the front, then bounds the list (bound_received_items).
void insert_received_item(std::vector<CastMediaItem>& items, const std::vector<DownloadTask>& downloads,
                          CastMediaItem item, const std::string& key);
// Bounds every item (bound_received_item), then keeps the newest items
// within MAX_RECEIVED_ITEMS and MAX_RECEIVED_LIST_BYTES; the oldest others
// leave the list as a removal would (download tasks keep their copies). The
// newest item always stays.
void bound_received_items(std::vector<CastMediaItem>& items);
bool accept_remote_play(std::optional<LastRemotePlay>& last, const std::string& key,
                        std::chrono::steady_clock::time_point now);
bool has_active_download_for_url(const std::vector<DownloadTask>& downloads, std::string_view url_key);
void remove_received_item(std::vector<CastMediaItem>& items, std::string_view id);
void remove_download_task(std::vector<DownloadTask>& downloads, std::string_view id);
DownloadTask new_download_task(CastMediaItem item, std::string output_path, const platform::IdSource& ids,
                               const platform::WallClock& wall_clock);

}  // namespace mirava::models
