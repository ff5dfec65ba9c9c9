/*
 * Hands casts and play requests to a test application and checks which state and play events reach
 * the windows, in what order and with what content. HandOff records the events and replaces the
 * probes and the stream preparation with counters whose answers a test sets beforehand. receive()
 * and play() return when the hand-off has ended, but a state event may then still be held for the
 * fold window. A test therefore reads names() for what went out at once, and calls settle() to
 * move the clock on and collect the rest. The last tests check the sharing of overlapping probes
 * and the storing of a service status.
 */
#include "app_state/remote_media.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "app_state/app_state.h"
#include "app_state/application.h"
#include "models/json.h"
#include "models/media_rules.h"
#include "models/url_rules.h"
#include "runtime/runtime.h"
#include "runtime/watch.h"
#include "upnp/soap_request.h"
#include "support/manual_clock.h"
#include "support/temp_home.h"
#include "support/test_application.h"

namespace mirava::app_state {
namespace {

namespace asio = boost::asio;

struct Sent {
    std::string name;
    boost::json::value payload;
};

using Names = std::vector<std::string>;

// An application that records what it sends to the windows, with probe
// stand-ins that count their calls as its media services. Its state events
// are timed by a manual clock, which only the probes and the test move.
struct HandOff {
    // The emit callback and the media services capture `this`. The application is declared after
    // everything they use, so it is let go first when the fixture is destroyed.
    testing::TempHome home;
    testing::ManualClock clock;
    runtime::Runtime rt{2};
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Sent> sent;
    // Counted on the runtime's threads and read on the test's, hence atomic.
    std::atomic<int> probes{0}, playlist_reads{0}, preparations{0};
    std::atomic<std::size_t> state_bytes{0};
    // The probes read this field and the answers below without a lock, so a test sets them before
    // it calls receive() or play() and leaves them alone while a hand-off runs.
    std::chrono::milliseconds probe_time{0};  // how long each probe takes on the clock
    models::StreamKind probed_kind = models::StreamKind::vod;
    std::vector<models::MediaVariant> variants;
    bool preparation_works = true;
    std::shared_ptr<Application> app;
    AppState* state = nullptr;

    explicit HandOff(bool auto_play)
    {
        ApplicationOptions options;
        options.emit = [this](std::string_view name, std::string payload) {
            // Added before the event is recorded, so a test that has waited for an event in `sent`
            // finds its bytes counted too.
            if (name == "mirava-state")
                state_bytes += payload.size();
            std::lock_guard lock(mutex);
            // Parsed on arrival, so that tests compare values and not text. A payload that is not
            // valid JSON throws here.
            sent.push_back(Sent{std::string(name), boost::json::parse(payload)});
            arrived.notify_all();
        };
        options.folders = testing::folders_in(home.path());
        options.clock = &clock;
        options.receiver.media = services();
        app = testing::start_test_application(rt, std::move(options));
        state = &app->state();
        run(set_auto_play(*state, auto_play));
    }

    static asio::awaitable<void> set_auto_play(AppState& state, bool auto_play)
    {
        // Changes the setting under the state's lock and asks for no event, so the recorded events
        // begin with those of the test's own casts.
        auto inner = co_await state.lock();
        inner->settings.auto_play = auto_play;
    }

    MediaServices services()
    {
        MediaServices s;
        s.detect_stream_kind = [this](std::string) -> asio::awaitable<models::StreamKind> {
            ++probes;
            // The time a probe takes exists only on the manual clock. With the default of 0 the
            // clock stands still and all of a hand-off falls in one instant; with more than the
            // fold window, a held state event comes due during the probe.
            clock.advance(probe_time);
            co_return probed_kind;
        };
        s.detect_hls_variants = [this](std::string) -> asio::awaitable<std::vector<models::MediaVariant>> {
            ++playlist_reads;
            clock.advance(probe_time);
            co_return variants;
        };
        s.prewarm_stream_playback = [this](models::CastMediaItem) -> asio::awaitable<std::optional<models::PreparedStream>> {
            // Counted before the outcome is decided, so a failed preparation counts as well.
            ++preparations;
            if (!preparation_works)
                co_return std::nullopt;
            co_return models::PreparedStream{"0123456789abcdef0123456789abcdef", "http://127.0.0.1:4000/stream.m3u8"};
        };
        return s;
    }

    template <class T>
    T run(asio::awaitable<T> work)
    {
        return asio::co_spawn(rt.executor(), std::move(work), asio::use_future).get();
    }
    void receive(models::CastMediaItem item) { run(handle_received_media(app, std::move(item))); }
    void play(std::string url) { run(handle_play_request(app, std::move(url))); }

    // The event names in order, "state" and "play".
    Names names()
    {
        std::lock_guard lock(mutex);
        Names out;
        // Any other event keeps its full name, so an unexpected one shows up in the comparison and
        // makes the test fail.
        for (const auto& s : sent)
            out.push_back(s.name == "mirava-state" ? "state" : s.name == "mirava-play" ? "play" : s.name);
        return out;
    }
    // Moves the clock past the fold window, so that a state event held for
    // it goes out, and waits (at most 10 s) until `count` events (of the
    // name, when one is given) have been sent; gives the names then.
    Names settle(std::size_t count, std::string_view name = {})
    {
        // Done before the mutex is taken, because the emit callback needs the same mutex to record
        // what the clock sets free.
        clock.advance(STATE_EVENT_FOLD_WINDOW);
        std::unique_lock lock(mutex);
        // The result of the wait is not used: after a timeout the names so far are returned, and
        // the caller's comparison fails and shows them. A count of 0 is met at once.
        arrived.wait_for(lock, std::chrono::seconds(10), [&] {
            return static_cast<std::size_t>(std::count_if(sent.begin(), sent.end(), [&](const Sent& s) {
                       return name.empty() || s.name == name;
                   })) >= count;
        });
        // names() locks the same mutex, which is not recursive, so it has to be released first.
        lock.unlock();
        return names();
    }
    std::vector<Sent> events()
    {
        std::lock_guard lock(mutex);
        return sent;
    }
    std::vector<boost::json::value> plays()
    {
        std::lock_guard lock(mutex);
        std::vector<boost::json::value> out;
        for (const auto& s : sent)
            if (s.name == "mirava-play")
                out.push_back(s.payload);
        return out;
    }
    void clear()
    {
        // Forgets the recorded events only; the probe counters and state_bytes go on from where
        // they were.
        std::lock_guard lock(mutex);
        sent.clear();
    }
};

models::CastMediaItem received(std::string url, models::StreamKind kind)
{
    auto item = models::new_received_item(std::move(url), std::string("Clip"), platform::random_uuids(),
                                          platform::system_wall_clock());
    // Replaces the kind that came with the new item, so a test can list a URL with a kind that its
    // probe then confirms or changes.
    item.stream_kind = kind;
    return item;
}

TEST(RemoteMedia, AutoPlayOffHlsIsListedProbedAndGivenVariants)
{
    HandOff h(false);
    h.variants = {models::MediaVariant{"720p", "http://10.0.0.9/720.m3u8", 2000000, 1280, 720}};
    h.receive(received("http://10.0.0.9/vod/index.m3u8", models::StreamKind::unknown));
    // The probes' two state events fall in the first one's window: one
    // event at its end carries both.
    EXPECT_EQ(h.settle(2), (Names{"state", "state"}));
    const auto items = h.run(h.state->snapshot()).received_items;
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].stream_kind, models::StreamKind::vod);
    EXPECT_EQ(items[0].variants, h.variants);
    // With auto play off the item is probed and listed, but no stream is prepared for it.
    EXPECT_EQ(h.preparations, 0);
}

TEST(RemoteMedia, AutoPlayOnLiveHlsIsProbedThenPreparedAndAnnouncedBeforeItsVariants)
{
    HandOff h(true);
    h.probed_kind = models::StreamKind::live;
    h.variants = {models::MediaVariant{"1080p", "http://10.0.0.9/live/1080.m3u8", std::nullopt, 1920, 1080}};
    h.receive(received("http://10.0.0.9/live/index.m3u8", models::StreamKind::live));
    // The probe confirms the listed kind and asks for no event: the play
    // follows the listing's event, and the variants' event, asked for within
    // its window, waits for the window's end.
    EXPECT_EQ(h.names(), (Names{"state", "play"}));
    EXPECT_EQ(h.settle(3), (Names{"state", "play", "state"}));
    const auto plays = h.plays();
    EXPECT_EQ(plays[0].at("preparedStream").at("playbackUrl"), "http://127.0.0.1:4000/stream.m3u8");
    // The play event went out before the playlist was read, so its item has no variants yet; they
    // arrive with the state event after it.
    EXPECT_EQ(plays[0].at("item").at("variants"), boost::json::array());
}

// A playlist URL without a marker is live by the URL rules alone; only the
// playlist itself may have it prepared as live, on either path.
TEST(RemoteMedia, AnHlsPlaylistIsPreparedAsLiveOnlyWhenItsProbeSaysLive)
{
    const std::string master = "http://10.0.0.9/master.m3u8";
    const std::vector<models::MediaVariant> variants = {models::MediaVariant{"360p", "http://10.0.0.9/360.m3u8", 800000,
                                                                             640, 360}};
    struct Case {
        const char* name;
        bool auto_play;
        bool via_play;  // the phone's Play action instead of SetAVTransportURI
        models::StreamKind probed;
        Names events;
        int preparations;
    };
    // The received cases are listed as live. A probe that says vod changes the kind, so a second
    // state event is due and the play waits for it: state, state, play. A probe that says live
    // changes nothing, so the play follows the listing at once and the variants bring the last
    // state event. A Play of an unlisted URL sends no state event, and on demand it sends nothing
    // at all.
    const Case cases[] = {
        {"received, on demand", true, false, models::StreamKind::vod, {"state", "state", "play"}, 0},
        {"received, live", true, false, models::StreamKind::live, {"state", "play", "state"}, 1},
        {"Play, on demand", false, true, models::StreamKind::vod, {}, 0},
        {"Play, live", false, true, models::StreamKind::live, {"play"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandOff h(c.auto_play);
        h.probed_kind = c.probed;
        h.variants = variants;
        // Makes sure the case tests what it should: the URL alone counts as live, so a difference
        // between the cases can come only from the probe.
        ASSERT_EQ(models::classify_stream_kind(master), models::StreamKind::live);
        if (c.via_play)
            h.play(master);  // not listed: nothing probed it before
        else
            h.receive(received(master, models::StreamKind::live));
        EXPECT_EQ(h.settle(c.events.size()), c.events);
        EXPECT_EQ(h.preparations, c.preparations);
        // Without a play event there is nothing to look into, and at(0) below would throw.
        if (c.events.empty())
            continue;
        const auto play = h.plays().at(0);
        EXPECT_EQ(play.at("item").at("streamKind"), c.probed == models::StreamKind::live ? "live" : "vod");
        EXPECT_EQ(play.at("preparedStream").is_null(), c.preparations == 0);
        if (!c.via_play && c.probed == models::StreamKind::vod) {
            EXPECT_EQ(play.at("item").at("variants").as_array().size(), 1u);  // announced last, with what the probes found
        }
    }
}

TEST(RemoteMedia, AutoPlayOnMp4IsAnnouncedLastWithTheProbedKind)
{
    HandOff h(true);
    h.probed_kind = models::StreamKind::vod;
    h.receive(received("http://10.0.0.9/movie.mp4", models::StreamKind::unknown));
    // The probe changed the kind: the play waits for the event that says so.
    EXPECT_EQ(h.names(), (Names{"state"}));
    EXPECT_EQ(h.settle(3), (Names{"state", "state", "play"}));
    const auto plays = h.plays();
    EXPECT_TRUE(plays[0].at("preparedStream").is_null());
    EXPECT_EQ(plays[0].at("item").at("streamKind"), "vod");
    // An MP4 has its kind probed, but it is no playlist, so no variants are looked for.
    EXPECT_EQ(h.playlist_reads, 0);
}

// Nothing waits for the fold window: a cast at rest has its state and its
// play event out before its hand-off ends, with the clock never moved; so
// does one whose probe confirms the kind it was listed with.
TEST(RemoteMedia, AHandOffAtRestPlaysWithoutWaitingForTheFoldWindow)
{
    struct Case {
        const char* url;
        models::StreamKind listed;
        bool prepared;
    };
    const Case cases[] = {
        {"http://10.0.0.9/live/room.flv", models::StreamKind::live, true},
        {"http://10.0.0.9/movie.mp4", models::StreamKind::vod, false},  // probed: vod
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        HandOff h(true);
        // Spawned with a future instead of run(), which would block for good if the hand-off
        // waited for a clock that nobody moves.
        auto handed_off =
            asio::co_spawn(h.rt.executor(), handle_received_media(h.app, received(c.url, c.listed)), asio::use_future);
        const bool ended = handed_off.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        EXPECT_TRUE(ended) << "the hand-off waits on the clock";
        // Else the waits are let end, bounded, before the test goes on.
        for (int i = 0; i < 100 && handed_off.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready; ++i)
            h.clock.advance(std::chrono::seconds(1));
        ASSERT_EQ(handed_off.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        EXPECT_EQ(h.names(), (Names{"state", "play"}));
        EXPECT_EQ(h.plays().at(0).at("preparedStream").is_null(), !c.prepared);
    }
}

// A cast within the window of the one before: its state event waits for
// the window's end, and its play event, which must not come before the
// state event that lists its item, waits with it.
TEST(RemoteMedia, APlayEventFollowsTheStateEventThatListsItsItem)
{
    HandOff h(true);
    // An rtmp stream is neither probed nor prepared, so a cast has just its listing and its play
    // to announce, and nothing but the fold window can delay them.
    h.receive(received("rtmp://10.0.0.9/live/first", models::StreamKind::live));
    h.receive(received("rtmp://10.0.0.9/live/second", models::StreamKind::live));
    EXPECT_EQ(h.names(), (Names{"state", "play"}));
    EXPECT_EQ(h.settle(4), (Names{"state", "play", "state", "play"}));
    const auto sent = h.events();
    ASSERT_EQ(sent.size(), 4u);
    // The newest item stands first in the list, so index 0 is the second cast.
    EXPECT_EQ(sent[2].payload.at("receivedItems").at(0).at("url"), "rtmp://10.0.0.9/live/second");
    EXPECT_EQ(sent[3].payload.at("item").at("url"), "rtmp://10.0.0.9/live/second");
}

TEST(RemoteMedia, AThousandCastsInASecondSendAboutTwentyStateEventsTheLastWithTheFinalState)
{
    HandOff h(true);
    const int casts = 1000;
    for (int i = 0; i < casts; ++i) {
        h.receive(received("rtmp://10.0.0.9/live/room" + std::to_string(i), models::StreamKind::live));
        // One cast per millisecond makes 1000 casts last one second on the clock, the length the
        // limit below is worked out for.
        h.clock.advance(std::chrono::milliseconds(1));
    }
    // Waits for the play events, whose number is known: there is one per cast, while the number of
    // state events depends on the folding.
    h.settle(casts, "mirava-play");
    const auto sent = h.events();
    const auto states = std::count_if(sent.begin(), sent.end(), [](const Sent& s) { return s.name == "mirava-state"; });
    // One at once, then at most one a window for the second, and the last.
    EXPECT_GE(states, 2);
    // If the window were 50 ms, this would allow 1 + 1000 / 50 + 1 = 22 state events.
    EXPECT_LE(states, 1 + 1000 / STATE_EVENT_FOLD_WINDOW.count() + 1);
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const Sent& s) { return s.name == "mirava-play"; }), casts);
    ASSERT_EQ(sent.back().name, "mirava-play");
    const auto last_state = std::find_if(sent.rbegin(), sent.rend(), [](const Sent& s) { return s.name == "mirava-state"; });
    // Folding may drop the states in between but not the last one: what the windows were told last
    // must equal the state as it is now.
    EXPECT_EQ(last_state->payload, boost::json::parse(models::write_snapshot_json(h.run(h.state->snapshot()))));
    // Every play event comes after a state event that lists its item.
    static const boost::json::array NONE;
    // Points to the latest state event before the play being looked at. A play that comes before
    // any state event is compared with the empty array and so counts as unlisted.
    const boost::json::value* listing = nullptr;
    int unlisted = 0;
    for (const auto& s : sent) {
        if (s.name == "mirava-state") {
            listing = &s.payload;
            continue;
        }
        const auto& items = listing ? listing->at("receivedItems").as_array() : NONE;
        const auto& url = s.payload.at("item").at("url");
        unlisted += std::none_of(items.begin(), items.end(), [&](const auto& item) { return item.at("url") == url; });
    }
    EXPECT_EQ(unlisted, 0);
}

TEST(RemoteMedia, StreamsThatAreNotProbed)
{
    {
        SCOPED_TRACE("live FLV: prepared, never probed");
        HandOff h(true);
        h.receive(received("http://10.0.0.9/live/room.flv", models::StreamKind::live));
        EXPECT_EQ(h.settle(2), (Names{"state", "play"}));
        EXPECT_EQ((h.probes.load() + h.playlist_reads.load()), 0);
        // The URL and the listed kind are enough to prepare this one, so the preparation does not
        // depend on a probe.
        EXPECT_EQ(h.preparations, 1);
    }
    {
        SCOPED_TRACE("rtmp: neither prepared nor probed");
        HandOff h(true);
        h.receive(received("rtmp://10.0.0.9/live/room", models::StreamKind::live));
        EXPECT_EQ(h.settle(2), (Names{"state", "play"}));
        EXPECT_EQ(h.preparations + h.probes, 0);
        EXPECT_TRUE(h.plays()[0].at("preparedStream").is_null());
    }
    {
        SCOPED_TRACE("failed preparation still plays, before the variants");
        HandOff h(true);
        // The null result must not stop the hand-off: the play event goes out with a null
        // preparedStream, in the same place as after a successful preparation.
        h.preparation_works = false;
        h.probed_kind = models::StreamKind::live;
        h.variants = {models::MediaVariant{"1080p", "http://10.0.0.9/live/1080.m3u8", std::nullopt, 1920, 1080}};
        h.receive(received("http://10.0.0.9/live/index.m3u8", models::StreamKind::live));
        EXPECT_EQ(h.settle(3), (Names{"state", "play", "state"}));
        EXPECT_TRUE(h.plays()[0].at("preparedStream").is_null());
    }
}

TEST(RemoteMedia, MediaNamingThisMachineAreKeptButNeverFetched)
{
    struct Case {
        std::string_view url;
        models::StreamKind kind;
    };
    const Case cases[] = {
        {"http://127.0.0.1:7777/live/index.m3u8", models::StreamKind::live},
        {"http://localhost:7777/movie.mp4", models::StreamKind::vod},
        {"http://2130706433:7777/live/room.flv", models::StreamKind::live},
        {"http://[::1]:7777/vod/index.m3u8", models::StreamKind::vod},
        {"file:///home/user/live/room.flv", models::StreamKind::live},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.url));
        HandOff h(true);
        h.receive(received(std::string(c.url), c.kind));
        // receive() has run the hand-off to its end, so a probe or preparation would have been
        // counted by now.
        EXPECT_EQ(h.probes + h.playlist_reads + h.preparations, 0);
        EXPECT_EQ(h.settle(2), (Names{"state", "play"}));
        EXPECT_TRUE(h.plays()[0].at("preparedStream").is_null());
        EXPECT_EQ(h.run(h.state->snapshot()).received_items.at(0).url, c.url);
    }
    {
        SCOPED_TRACE("a Play of an unlisted live stream here is handed on unprepared");
        HandOff h(false);
        h.play("http://127.0.0.1:7777/live/index.m3u8");
        EXPECT_EQ(h.names(), (Names{"play"}));
        EXPECT_EQ(h.preparations, 0);
        EXPECT_TRUE(h.plays()[0].at("preparedStream").is_null());
    }
}

TEST(RemoteMedia, TheSameMediaTwiceWithinFourSecondsPlaysOnce)
{
    HandOff h(true);
    h.receive(received("rtmp://10.0.0.9/live/room", models::StreamKind::live));
    // Read before the second cast, to tell an item that was kept from one that was replaced by a
    // new one with the same URL.
    const auto first_id = h.run(h.state->snapshot()).received_items.at(0).id;
    h.receive(received("rtmp://10.0.0.9/live/room", models::StreamKind::live));
    // The clock does not move between the two casts, so the second falls within the four seconds.
    // It still causes a state event, held until settle(), but no second play.
    EXPECT_EQ(h.settle(3), (Names{"state", "play", "state"}));
    const auto items = h.run(h.state->snapshot()).received_items;
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].id, first_id);
}

TEST(RemoteMedia, PlayRequests)
{
    {
        SCOPED_TRACE("unlisted live HLS: a fresh item, prepared; unlisted MP4: ignored");
        HandOff h(false);
        h.probed_kind = models::StreamKind::live;
        h.play("http://10.0.0.9/live/index.m3u8");
        h.play("http://10.0.0.9/movie.mp4");
        EXPECT_EQ(h.names(), (Names{"play"}));
        EXPECT_EQ(h.plays()[0].at("item").at("url"), "http://10.0.0.9/live/index.m3u8");
        EXPECT_FALSE(h.plays()[0].at("preparedStream").is_null());
        // Playing an unlisted URL makes an item for the play event alone; the list of received
        // items stays empty.
        EXPECT_TRUE(h.run(h.state->snapshot()).received_items.empty());
    }
    {
        SCOPED_TRACE("auto play on: the Play after SetAVTransportURI is a duplicate");
        HandOff h(true);
        h.receive(received("http://10.0.0.9/live/room.flv", models::StreamKind::live));
        // Drops the events of the cast itself, which were sent before receive() returned, so that
        // what is recorded from here on comes from the Play.
        h.clear();
        h.play("http://10.0.0.9/live/room.flv");
        EXPECT_EQ(h.names(), Names{});
    }
    {
        SCOPED_TRACE("auto play off: the first Play plays, a second within 4 s does not");
        HandOff h(false);
        h.receive(received("http://10.0.0.9/live/room.flv", models::StreamKind::live));
        h.clear();
        h.play("http://10.0.0.9/live/room.flv");
        h.play("http://10.0.0.9/live/room.flv");
        EXPECT_EQ(h.names(), (Names{"play"}));
        // The title given when the item was received shows that the listed item is played and not
        // a fresh one made from the URL.
        EXPECT_EQ(h.plays()[0].at("item").at("title"), "Clip");
    }
}

TEST(RemoteMedia, ACastAtTheListsCapCostsAtMostTwoMebibytesOfStateEvents)
{
    HandOff h(true);
    auto long_url = [](const std::string& name) {
        // The filler leaves 64 bytes for the rest. With the name "new0" that is 16 + 4 + 1 + 5 =
        // 26 bytes, so the URL stays 38 bytes below the limit.
        return "http://10.0.0.9/" + name + "/" + std::string(upnp::MAX_CAST_URL_BYTES - 64, 'u') + ".m3u8";
    };
    // Fills the list directly under the state's lock, so these items cause no probe and no event
    // and add nothing to state_bytes. The coroutine uses the captures of this lambda, which must
    // therefore live until it has ended; run() waits for that.
    auto fill = [&]() -> asio::awaitable<void> {
        auto inner = co_await h.state->lock();
        for (std::size_t i = 0; i < models::MAX_RECEIVED_ITEMS; ++i) {
            auto item = received(long_url("old" + std::to_string(i)), models::StreamKind::live);
            models::insert_received_item(inner->received_items, inner->downloads, item, models::media_key(item));
        }
    };
    h.run(fill());
    // Probes slower than the fold window, and casts further apart than it:
    // every one of a cast's three state events goes out on its own, the
    // most a cast can cost.
    h.probe_time = STATE_EVENT_FOLD_WINDOW * 2;
    h.variants = {models::MediaVariant{"360p", long_url("360"), 800000u, 640u, 360u},
                  models::MediaVariant{"720p", long_url("720"), 2000000u, 1280u, 720u}};
    const int casts = 4;
    for (int i = 0; i < casts; ++i) {
        // Listed as live but probed as vod, the default answer, so each cast has three changes to
        // announce: the listing, the new kind and the variants.
        h.receive(received(long_url("new" + std::to_string(i)), models::StreamKind::live));
        h.clock.advance(STATE_EVENT_FOLD_WINDOW * 2);
    }
    const auto names = h.settle(3 * casts, "mirava-state");
    EXPECT_EQ(std::count(names.begin(), names.end(), "state"), 3 * casts);
    // Four casts may cost 4 * 2 MiB = 8388608 bytes together, summed over the payload texts of
    // their twelve state events.
    EXPECT_LE(h.state_bytes.load(), casts * 2u * 1024 * 1024);
}

TEST(RemoteMedia, OverlappingKindProbesOfOneUrlShareOneProbe)
{
    runtime::Runtime rt{2};
    // Holds the probes back until the test opens it, so that all four calls overlap for certain.
    auto [open_gate, gate] = runtime::make_watch<bool>(false);
    std::atomic<int> probes{0};
    KindProbe shared = share_overlapping_probes([&, gate = gate](std::string url) -> asio::awaitable<models::StreamKind> {
        ++probes;
        // Each probe waits on its own copy of the gate and looks at the value again after a
        // change. Once the gate is open, a later probe passes without waiting.
        auto waiting = gate;
        while (!waiting.borrow())
            co_await waiting.changed();
        co_return url.ends_with(".flv") ? models::StreamKind::live : models::StreamKind::vod;
    });
    // On one strand the calls start in order: the first of each URL is
    // waiting in its probe before the next call starts.
    auto strand = asio::make_strand(rt.executor());
    const std::string urls[] = {"http://10.0.0.9/a.flv", "http://10.0.0.9/a.flv", "http://10.0.0.9/b.mp4",
                                "http://10.0.0.9/a.flv"};
    std::vector<std::future<models::StreamKind>> kinds;
    for (const auto& url : urls)
        kinds.push_back(asio::co_spawn(strand, shared(url), asio::use_future));
    // An empty coroutine queued behind the four calls on the same strand: when it has ended, all
    // of them have started, and the count below can be checked without a delay.
    asio::co_spawn(strand, []() -> asio::awaitable<void> { co_return; }, asio::use_future).get();
    // Four calls but two different URLs: the second and fourth calls join the probe that the first
    // one began.
    EXPECT_EQ(probes, 2);
    open_gate.send(true);
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        ASSERT_EQ(kinds[i].wait_for(std::chrono::seconds(10)), std::future_status::ready);
        // Index 2 is the MP4; the other three calls asked for the same FLV and all get the one
        // answer.
        EXPECT_EQ(kinds[i].get(), i == 2 ? models::StreamKind::vod : models::StreamKind::live);
    }
    EXPECT_EQ(probes, 2);
    // A call after the probe ended probes again.
    EXPECT_EQ(asio::co_spawn(strand, shared(urls[0]), asio::use_future).get(), models::StreamKind::live);
    EXPECT_EQ(probes, 3);
}

TEST(RemoteMedia, AStatusIsStoredAndAnnouncedOnce)
{
    HandOff h(false);
    const models::ServiceStatus running{true, "10.0.0.2", 8199, "Service Running"};
    h.run(apply_service_status(h.app, running));
    // The first state event is not held for the window, so it is there without settle().
    EXPECT_EQ(h.names(), (Names{"state"}));
    EXPECT_EQ(h.run(h.state->snapshot()).service, running);
}

}  // namespace
}  // namespace mirava::app_state
