/*
 * Builds received-media items and download tasks, and keeps the newest-first received list within
 * its bounds. insert_received_item replaces at most one older item with the same media_key, then
 * bound_received_items cuts each item before it cuts the list, so the list is measured at its
 * final item sizes. No state is kept here: the lists and the last play belong to the caller, and
 * new ids and times come from the callables passed in.
 */
#include "models/media_rules.h"

#include <algorithm>

#include "base/text.h"
#include "models/json.h"
#include "models/url_rules.h"
#include "platform/clock.h"
#include "platform/uuid.h"
#include "urls/normalize.h"

namespace mirava::models {
namespace {

constexpr std::chrono::seconds REMOTE_PLAY_REPEAT_WINDOW{4};

// The text to find must not be empty, or the loop would never end.
std::string replace_all(std::string text, std::string_view from, std::string_view to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

bool is_finished(DownloadStatus status) { return !is_active(status); }

}  // namespace

CastMediaItem new_received_item(std::string url, std::optional<std::string> title, const platform::IdSource& ids,
                                const platform::WallClock& wall_clock)
{
    CastMediaItem item;
    // Title and stream kind are read from the URL, so both must be set before it is moved into the
    // item. A blank title counts as absent.
    item.title = title && !is_blank(*title) ? std::move(*title) : title_from_url(url);
    item.id = ids();
    item.stream_kind = classify_stream_kind(url);
    item.url = std::move(url);
    item.received_at = platform::rfc3339_utc_record(wall_clock());
    item.source = "DLNA";
    return item;
}

// Takes the last path segment: "/a/My%20Film.mp4/?x=1" loses its query, then its closing slash,
// and gives "My Film.mp4". Other percent escapes stay as they are.
std::string title_from_url(std::string_view url)
{
    std::string_view rest = url.substr(0, url.find('?'));
    while (rest.ends_with('/'))
        rest.remove_suffix(1);
    const auto slash = rest.rfind('/');
    if (slash != std::string_view::npos)
        rest.remove_prefix(slash + 1);
    // The blank test sees the text before "%20" becomes a space.
    if (is_blank(rest))
        return "Received Media";
    return replace_all(std::string(rest), "%20", " ");
}

std::string media_key(const CastMediaItem& item)
{
    // A key of only white space counts as absent; otherwise all such items would share the empty
    // key and replace one another.
    if (item.dedupe_key) {
        const auto trimmed = trim_unicode_whitespace(*item.dedupe_key);
        if (!trimmed.empty())
            return std::string(trimmed);
    }
    return urls::normalize_url(item.url);
}

void insert_received_item(std::vector<CastMediaItem>& items, const std::vector<DownloadTask>& downloads,
                          CastMediaItem item, const std::string& key)
{
    // An item that a finished download still shows stays; the new item then
    // keeps its own id and both are listed.
    auto shown_by_finished_download = [&downloads](const CastMediaItem& existing) {
        return std::any_of(downloads.begin(), downloads.end(), [&existing](const DownloadTask& task) {
            return task.item.id == existing.id && is_finished(task.status);
        });
    };
    // The first match that no finished download shows gives way. The loop must stop after the
    // erase, which invalidates the iterator.
    for (auto it = items.begin(); it != items.end(); ++it) {
        if (media_key(*it) != key || shown_by_finished_download(*it))
            continue;
        // Taking over the id keeps an active download's item id naming an
        // item of the list.
        item.id = it->id;
        items.erase(it);
        break;
    }
    items.insert(items.begin(), std::move(item));
    bound_received_items(items);
}

void bound_received_item(CastMediaItem& item)
{
    if (const auto kept = first_code_points(item.title, MAX_RECEIVED_TITLE_CHARS); kept.size() < item.title.size())
        item.title.resize(kept.size());
    if (item.dedupe_key && item.dedupe_key->size() > MAX_RECEIVED_KEY_BYTES)
        item.dedupe_key.reset();
    if (item.variants.empty())
        return;
    std::size_t bytes = write_item_json(item).size();
    if (bytes <= MAX_RECEIVED_ITEM_BYTES)
        return;
    auto variants = std::move(item.variants);
    item.variants.clear();
    bytes = write_item_json(item).size();
    std::size_t fitting = 0;
    for (; fitting < variants.size(); ++fitting) {
        // Takes off the two brackets of the one-element list and adds a comma after the first
        // variant: a list text of 102 bytes counts as 100 in first place and 101 later.
        const std::size_t more = write_variants_json({variants[fitting]}).size() - 2 + (fitting > 0 ? 1 : 0);
        // Stopping here keeps an unbroken run from the start, even if a later variant were small
        // enough.
        if (bytes + more > MAX_RECEIVED_ITEM_BYTES)
            break;
        bytes += more;
    }
    variants.resize(fitting);
    item.variants = std::move(variants);
}

void bound_received_items(std::vector<CastMediaItem>& items)
{
    if (items.empty())
        return;
    for (auto& item : items)
        bound_received_item(item);
    // The list's JSON is its items' JSON, a comma between each two and
    // the brackets.
    std::size_t bytes = write_item_json(items.front()).size() + 2;
    std::size_t kept = 1;
    // With items of 65,536 bytes each, seven make 458,760 bytes and an eighth would make 524,297,
    // over the limit of 524,288, so seven stay.
    for (; kept < items.size() && kept < MAX_RECEIVED_ITEMS; ++kept) {
        bytes += write_item_json(items[kept]).size() + 1;
        if (bytes > MAX_RECEIVED_LIST_BYTES)
            break;
    }
    items.resize(kept);
}

// One key at 0, 3, 6 and 11 seconds is accepted, refused, refused and accepted, each call being
// measured from the one before. A different key is accepted at once and replaces the remembered
// one. A gap of exactly four seconds is still refused.
bool accept_remote_play(std::optional<LastRemotePlay>& last, const std::string& key,
                        std::chrono::steady_clock::time_point now)
{
    bool accepted = true;
    if (last && last->key == key) {
        const auto elapsed = last->at > now ? std::chrono::steady_clock::duration::zero() : now - last->at;
        accepted = elapsed > REMOTE_PLAY_REPEAT_WINDOW;
    }
    // A refusal restarts the window too, so a phone repeating itself every
    // few seconds is refused until it pauses.
    last = LastRemotePlay{key, now};
    return accepted;
}

// The key must already be in urls::normalize_url form. Unlike media_key, this ignores the item's
// dedupe key.
bool has_active_download_for_url(const std::vector<DownloadTask>& downloads, std::string_view url_key)
{
    return std::any_of(downloads.begin(), downloads.end(), [url_key](const DownloadTask& task) {
        return is_active(task.status) && urls::normalize_url(task.item.url) == url_key;
    });
}

void remove_received_item(std::vector<CastMediaItem>& items, std::string_view id)
{
    std::erase_if(items, [id](const CastMediaItem& item) { return item.id == id; });
}

void remove_download_task(std::vector<DownloadTask>& downloads, std::string_view id)
{
    std::erase_if(downloads, [id](const DownloadTask& task) { return task.id == id; });
}

DownloadTask new_download_task(CastMediaItem item, std::string output_path, const platform::IdSource& ids,
                               const platform::WallClock& wall_clock)
{
    DownloadTask task;
    // Must come before the item is moved. A kind worked out here goes to the task alone; the item
    // inside keeps unknown.
    task.stream_kind = item.stream_kind == StreamKind::unknown ? classify_stream_kind(item.url) : item.stream_kind;
    task.id = ids();
    task.item = std::move(item);
    task.output_path = std::move(output_path);
    task.status = DownloadStatus::pending;
    task.progress = 0.0;
    task.downloaded_size = 0;
    task.message = "Queued";
    task.created_at = platform::rfc3339_utc_record(wall_clock());
    return task;
}

}  // namespace mirava::models
