#include "models/media_rules.h"

#include "models/json.h"
#include "urls/normalize.h"

#include <gtest/gtest.h>

namespace mirava::models {
namespace {

using namespace std::chrono_literals;

// What the program hands in, and a fixed id and time a test compares with.
const platform::IdSource random = platform::random_uuids();
const platform::WallClock system = platform::system_wall_clock();
const platform::IdSource fixed_id = [] { return std::string("id-1"); };
const platform::WallClock fixed_time = [] {
    return platform::SystemTime(std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}.time_since_epoch() + 12h +
                                15min + 7s + 250ms);
};

TEST(MediaRules, TitlesFromUrls)
{
    struct Case {
        std::string_view url;
        std::string_view title;
    };
    const Case cases[] = {
        {"http://box/dir/My%20Clip.mp4?token=1", "My Clip.mp4"},
        {"http://box/dir/", "dir"},
        {"http://box:8080", "box:8080"},
        {"http://box/a.mp4#t=5", "a.mp4#t=5"},
        {"http://box/%20/", " "},
        {"http://box/%2F%41", "%2F%41"},
        {"http://box/ /", "Received Media"},
        {"", "Received Media"},
        {"/", "Received Media"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(title_from_url(c.url), c.title);
    }
}

TEST(MediaRules, NewReceivedItem)
{
    auto item = new_received_item("http://box/live/My%20Show.flv", std::nullopt, random, system);
    EXPECT_EQ(item.title, "My Show.flv");
    EXPECT_EQ(item.url, "http://box/live/My%20Show.flv");
    EXPECT_EQ(item.id.size(), 36u);
    EXPECT_FALSE(item.dedupe_key);
    EXPECT_EQ(item.source, "DLNA");
    EXPECT_EQ(item.stream_kind, StreamKind::live);
    EXPECT_TRUE(item.variants.empty());
    EXPECT_TRUE(item.received_at.ends_with("+00:00")) << item.received_at;

    EXPECT_EQ(new_received_item("http://box/a.mp4", "  \t", random, system).title, "a.mp4");
    EXPECT_EQ(new_received_item("http://box/a.mp4", " My  Show ", random, system).title, " My  Show ");
    EXPECT_NE(new_received_item("x", std::nullopt, random, system).id,
              new_received_item("x", std::nullopt, random, system).id);

    const auto given = new_received_item("x", std::nullopt, fixed_id, fixed_time);
    EXPECT_EQ(given.id, "id-1");
    EXPECT_EQ(given.received_at, "2026-03-01T12:15:07.250+00:00");
}

TEST(MediaRules, MediaKeyPrefersTrimmedDedupeKey)
{
    CastMediaItem item;
    item.url = "HTTP://Box/a?b=1&a=2";
    EXPECT_EQ(media_key(item), "http://box/a?a=2&b=1");
    item.dedupe_key = "   ";
    EXPECT_EQ(media_key(item), "http://box/a?a=2&b=1");
    item.dedupe_key = "  room-42 ";
    EXPECT_EQ(media_key(item), "room-42");
}

CastMediaItem item_with(std::string id, std::string url)
{
    CastMediaItem item;
    item.id = std::move(id);
    item.url = std::move(url);
    return item;
}

DownloadTask task_for(const CastMediaItem& item, DownloadStatus status)
{
    DownloadTask task;
    task.id = "task-" + item.id;
    task.item = item;
    task.status = status;
    return task;
}

std::vector<std::string> ids(const std::vector<CastMediaItem>& items)
{
    std::vector<std::string> out;
    for (const auto& item : items)
        out.push_back(item.id);
    return out;
}

TEST(MediaRules, InsertTakesOverTheIdOfTheSameMedia)
{
    std::vector<CastMediaItem> items;
    std::vector<DownloadTask> downloads;
    auto insert = [&](std::string id, std::string url) {
        auto item = item_with(std::move(id), std::move(url));
        const auto key = media_key(item);
        insert_received_item(items, downloads, std::move(item), key);
    };

    insert("a", "http://box/one");
    EXPECT_EQ(ids(items), (std::vector<std::string>{"a"}));
    insert("b", "http://box/two");
    insert("c", "HTTP://BOX/one");  // same key as "a": replaces it and carries its id
    EXPECT_EQ(ids(items), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(items[0].url, "HTTP://BOX/one");

    // A finished download keeps its item; an active one does not.
    downloads.push_back(task_for(items[0], DownloadStatus::completed));
    insert("d", "http://box/one");
    EXPECT_EQ(ids(items), (std::vector<std::string>{"d", "a", "b"}));
    downloads.push_back(task_for(items[0], DownloadStatus::downloading));
    insert("e", "http://box/one");
    EXPECT_EQ(ids(items), (std::vector<std::string>{"d", "a", "b"}));
    EXPECT_EQ(items[0].url, "http://box/one");

    // Only the first unprotected match is replaced.
    items = {item_with("x", "http://box/z"), item_with("y", "http://box/z")};
    downloads.clear();
    insert("n", "http://box/z");
    EXPECT_EQ(ids(items), (std::vector<std::string>{"x", "y"}));
}

TEST(MediaRules, ListKeepsTheNewestItems)
{
    // A full list; the oldest item is shown by a finished download, which
    // must keep its task when the item leaves the list.
    std::vector<CastMediaItem> items;
    for (std::size_t i = MAX_RECEIVED_ITEMS; i > 0; --i)
        items.push_back(item_with("old" + std::to_string(i), "http://box/" + std::to_string(i)));
    std::vector<DownloadTask> downloads{task_for(items.back(), DownloadStatus::completed)};

    // A repeat of listed media replaces its item: the length stays.
    auto again = item_with("again", "http://box/7");
    insert_received_item(items, downloads, again, media_key(again));
    ASSERT_EQ(items.size(), MAX_RECEIVED_ITEMS);
    EXPECT_EQ(items.front().id, "old7");
    EXPECT_EQ(items.back().id, "old1");

    // New media pushes the oldest out, and only that one.
    auto fresh = item_with("fresh", "http://box/new");
    insert_received_item(items, downloads, fresh, media_key(fresh));
    ASSERT_EQ(items.size(), MAX_RECEIVED_ITEMS);
    EXPECT_EQ(items.front().id, "fresh");
    EXPECT_EQ(items.back().id, "old2");
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].item.id, "old1");
}

// What a state event carries of the list: its JSON form.
std::size_t list_json_bytes(const std::vector<CastMediaItem>& items)
{
    std::size_t bytes = 2 + (items.empty() ? 0 : items.size() - 1);
    for (const auto& item : items)
        bytes += write_item_json(item).size();
    return bytes;
}

TEST(MediaRules, ListKeepsOnlyTheNewestItemsThatFitItsByteBound)
{
    // Casts of 16 KiB URLs: the list ends where the next item would not fit.
    std::vector<CastMediaItem> items;
    const std::vector<DownloadTask> none;
    for (int i = 0; i < 100; ++i) {
        auto item = item_with("c" + std::to_string(i), "http://box/" + std::to_string(i) + "/" + std::string(16 * 1024, 'u'));
        insert_received_item(items, none, item, media_key(item));
    }
    EXPECT_LE(list_json_bytes(items), MAX_RECEIVED_LIST_BYTES);
    EXPECT_GT(list_json_bytes(items) + write_item_json(items.back()).size(), MAX_RECEIVED_LIST_BYTES);
    EXPECT_EQ(items.front().id, "c99");
    EXPECT_EQ(items.back().id, "c" + std::to_string(100 - items.size()));

    // Escapes count as they are sent: a URL of quotes weighs twice its length.
    auto quoted = item_with("quoted", "http://box/" + std::string(200 * 1024, '"'));
    insert_received_item(items, none, quoted, media_key(quoted));
    EXPECT_LE(list_json_bytes(items), MAX_RECEIVED_LIST_BYTES);
    EXPECT_LE(items.size(), 7u);

    // A master of many variants keeps only those that fit one item's bound,
    // and the items before it stay.
    const auto before = items.size();
    auto master = item_with("master", "http://box/master.m3u8");
    for (int i = 0; i < 20000; ++i)
        master.variants.push_back(MediaVariant{"Quality " + std::to_string(i), "http://box/" + std::to_string(i) + ".m3u8"});
    insert_received_item(items, none, master, media_key(master));
    EXPECT_EQ(items[0].id, "master");
    EXPECT_LE(write_item_json(items[0]).size(), MAX_RECEIVED_ITEM_BYTES);
    EXPECT_GT(items[0].variants.size(), 500u);
    EXPECT_EQ(items[0].variants.back().url, master.variants[items[0].variants.size() - 1].url);
    EXPECT_GE(items.size(), before - 3);
    EXPECT_EQ(items[1].id, "quoted");
    EXPECT_LE(list_json_bytes(items), MAX_RECEIVED_LIST_BYTES);
}

TEST(MediaRules, OneLargeCastDisplacesOnlyAFewItems)
{
    // A list at its byte bound: casts of about 1.1 KiB each, newest first.
    std::vector<CastMediaItem> items;
    const std::vector<DownloadTask> none;
    for (std::size_t i = MAX_RECEIVED_ITEMS; i-- > 0;) {
        items.push_back(item_with("c" + std::to_string(i), "http://box/" + std::to_string(i) + "/" + std::string(1000, 'u')));
        items.back().title = "Clip " + std::to_string(i);
    }
    bound_received_items(items);
    const auto full = items.size();
    ASSERT_GT(full, 400u);
    ASSERT_LT(full, MAX_RECEIVED_ITEMS);
    ASSERT_LE(list_json_bytes(items), MAX_RECEIVED_LIST_BYTES);

    // A 700 KB title of two-byte characters behind one ASCII letter: the
    // cut at 4,096 characters falls between two of them, never into one.
    auto large = item_with("large", "http://box/large.mp4");
    large.title = "a";
    while (large.title.size() < 700 * 1000)
        large.title += "\xC3\xA9";
    // A key no URL could match in length: dropped, so the URL keys the item.
    large.dedupe_key = "live:" + std::string(200 * 1024, 'k');
    insert_received_item(items, none, large, media_key(large));
    EXPECT_EQ(items.front().id, "large");
    EXPECT_EQ(items.front().title.size(), 1 + 2 * (MAX_RECEIVED_TITLE_CHARS - 1));
    EXPECT_TRUE(items.front().title.starts_with("a\xC3\xA9"));
    EXPECT_TRUE(items.front().title.ends_with("\xC3\xA9"));
    EXPECT_FALSE(items.front().dedupe_key);
    EXPECT_EQ(media_key(items.front()), "http://box/large.mp4");
    const auto after_large = items.size();
    EXPECT_GE(after_large, full - 10);
    EXPECT_LE(after_large, full);
    EXPECT_EQ(items[1].id, "c" + std::to_string(MAX_RECEIVED_ITEMS - 1));
    EXPECT_LE(list_json_bytes(items), MAX_RECEIVED_LIST_BYTES);

    // The next small cast keeps the large one and loses only the oldest.
    auto small = item_with("small", "http://box/small.mp4");
    insert_received_item(items, none, small, media_key(small));
    ASSERT_GE(items.size(), after_large - 1);
    EXPECT_EQ(items[0].id, "small");
    EXPECT_EQ(items[1].id, "large");
    EXPECT_EQ(items.back().id, "c" + std::to_string(MAX_RECEIVED_ITEMS - items.size() + 2));
}

TEST(MediaRules, RepeatFilterRestartsOnEveryAttempt)
{
    const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
    std::optional<LastRemotePlay> last;
    struct Step {
        std::string_view key;
        std::chrono::steady_clock::duration at;
        bool accepted;
    };
    const Step steps[] = {
        {"k", 0s, true},
        {"k", 3s, false},
        {"k", 6s, false},                 // a refusal moved the window
        {"k", 10s, false},                // exactly 4 s is still refused
        {"k", 14s + 1ns, true},           // just over 4 s
        {"other", 14s + 2ns, true},       // another key always plays
        {"k", 14s + 3ns, true},           // ... and resets the record
        {"k", 14s, false},                // an earlier clock counts as no time passed
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string(s.key) + " at " + std::to_string(s.at.count()));
        EXPECT_EQ(accept_remote_play(last, std::string(s.key), t0 + s.at), s.accepted);
        ASSERT_TRUE(last);
        EXPECT_EQ(last->key, s.key);
        EXPECT_EQ(last->at, t0 + s.at);
    }
}

TEST(MediaRules, ActiveDownloadForUrl)
{
    const auto key = urls::normalize_url("http://box/a?x=1&y=2");
    std::vector<DownloadTask> downloads{task_for(item_with("1", "http://box/a?x=1&y=2"), DownloadStatus::completed)};
    EXPECT_FALSE(has_active_download_for_url(downloads, key));
    downloads.push_back(task_for(item_with("2", "http://BOX/a?y=2&x=1"), DownloadStatus::pending));
    EXPECT_TRUE(has_active_download_for_url(downloads, key));
    EXPECT_FALSE(has_active_download_for_url(downloads, urls::normalize_url("http://box/A?x=1&y=2")));
}

TEST(MediaRules, RemoveById)
{
    std::vector<CastMediaItem> items{item_with("a", "1"), item_with("b", "2"), item_with("a", "3")};
    remove_received_item(items, "zz");
    EXPECT_EQ(ids(items), (std::vector<std::string>{"a", "b", "a"}));
    remove_received_item(items, "a");
    EXPECT_EQ(ids(items), (std::vector<std::string>{"b"}));

    std::vector<DownloadTask> downloads{task_for(item_with("a", "1"), DownloadStatus::failed),
                                        task_for(item_with("b", "2"), DownloadStatus::failed)};
    remove_download_task(downloads, "a");  // an item id, not a task id
    EXPECT_EQ(downloads.size(), 2u);
    remove_download_task(downloads, "task-a");
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].id, "task-b");
}

TEST(MediaRules, NewDownloadTask)
{
    auto item = item_with("i", "http://box/show.m3u8");
    auto task = new_download_task(item, "/d/out.mp4", random, system);
    EXPECT_EQ(task.stream_kind, StreamKind::live);  // from the URL
    EXPECT_EQ(task.item.stream_kind, StreamKind::unknown);
    EXPECT_EQ(task.item, item);
    EXPECT_EQ(task.output_path, "/d/out.mp4");
    EXPECT_EQ(task.id.size(), 36u);
    EXPECT_NE(task.id, item.id);
    EXPECT_EQ(task.status, DownloadStatus::pending);
    EXPECT_EQ(task.progress, 0.0);
    EXPECT_EQ(task.downloaded_size, 0u);
    EXPECT_EQ(task.speed, "");
    EXPECT_EQ(task.message, "Queued");
    EXPECT_TRUE(task.created_at.ends_with("+00:00")) << task.created_at;

    item.stream_kind = StreamKind::vod;
    EXPECT_EQ(new_download_task(item, "p", random, system).stream_kind, StreamKind::vod);  // the item's kind wins

    const auto given = new_download_task(item, "p", fixed_id, fixed_time);
    EXPECT_EQ(given.id, "id-1");
    EXPECT_EQ(given.created_at, "2026-03-01T12:15:07.250+00:00");
}

}  // namespace
}  // namespace mirava::models
