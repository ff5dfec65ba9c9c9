#include "app_state/transmux_manager.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "models/media_rules.h"
#include "runtime/runtime.h"
#include "support/fixture_server.h"
#include "support/loopback_client.h"
#include "support/manual_clock.h"
#include "support/task_wait.h"
#include "support/temp_home.h"
#include "support/test_media.h"
#include "transmux/session_folder.h"

namespace mirava::app_state {
namespace {

namespace fs = std::filesystem;
using mirava::testing::run_sync;

// A manager with a private session base and a clock the test moves,
// prewarming a local FLV file as a phone's cast would be prewarmed.
struct Prewarms {
    mirava::testing::TempHome home;
    std::unique_ptr<runtime::DiagnosticsLog> log = runtime::DiagnosticsLog::memory();
    mirava::testing::ManualClock clock;
    runtime::Runtime rt{3};
    std::shared_ptr<platform::ChildRegistry> children = std::make_shared<platform::ChildRegistry>();
    std::shared_ptr<TransmuxManager> transmux;

    Prewarms()
    {
        transmux = std::make_shared<TransmuxManager>(rt.executor(), children, *log,
                                                     outbound_proxy::EnvironmentChanges{},
                                                     transmux::StreamStartOptions(), clock);
        transmux->start_options().make_folder = [this](const std::string& id) {
            return transmux::create_session_folder(base(), home.path(), id);
        };
    }
    ~Prewarms()
    {
        transmux.reset();
        children->end_all();
        rt.stop();
    }

    fs::path base() const { return home.path() / "MiravaStreamPlayback"; }

    static models::CastMediaItem cast()
    {
        return models::new_received_item("file://" + (mirava::testing::test_media_dir() / "clip.flv").string(), "Clip",
                                         platform::random_uuids(), platform::system_wall_clock());
    }
    std::optional<models::PreparedStream> try_prewarm() { return run_sync(rt, transmux->prewarm(cast())); }
    models::PreparedStream prewarm()
    {
        auto prepared = try_prewarm();
        if (!prepared)
            ADD_FAILURE() << "prewarm failed";
        return prepared.value_or(models::PreparedStream{});
    }
    // `count` casts whose prewarms run at once, as a burst of casts does.
    std::vector<std::optional<models::PreparedStream>> prewarm_at_once(int count)
    {
        std::vector<std::future<std::optional<models::PreparedStream>>> running;
        for (int i = 0; i < count; ++i)
            running.push_back(boost::asio::co_spawn(rt.executor(), transmux->prewarm(cast()), boost::asio::use_future));
        std::vector<std::optional<models::PreparedStream>> out;
        for (auto& r : running)
            out.push_back(r.get());
        return out;
    }
    std::size_t log_lines_with(std::string_view text)
    {
        const auto lines = log->lines();
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
    // Waits (bounded) for what a move of the clock past every claim window
    // set going: the end of each session that went unclaimed.
    bool windows_end() { return mirava::testing::tasks_end_within(rt, transmux->claim_windows(), std::chrono::seconds(20)); }
    // The sessions registered now.
    std::vector<std::string> registered()
    {
        auto ids = [this]() -> boost::asio::awaitable<std::vector<std::string>> {
            auto table = co_await transmux->sessions.lock();
            std::vector<std::string> out;
            for (const auto& [id, session] : *table)
                out.push_back(id);
            co_return out;
        };
        return run_sync(rt, ids());
    }
    bool running(const models::PreparedStream& p)
    {
        const auto ids = registered();
        return std::count(ids.begin(), ids.end(), p.id) == 1 && fs::exists(base() / p.id);
    }
    // What the player page does first with a prepared stream.
    static void load(const models::PreparedStream& p)
    {
        std::smatch port;
        ASSERT_TRUE(std::regex_search(p.playback_url, port, std::regex(":(\\d+)/")));
        auto reply = mirava::testing::http_exchange(static_cast<std::uint16_t>(std::stoi(port[1])),
                                                    "GET /stream.m3u8 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_NE(reply.status_line.find(" 200 "), std::string::npos) << reply.raw.substr(0, 200);
    }
};

TEST(TransmuxManager, KeepsAtMostFourUnclaimedPrewarmsAndStartsNoMoreBeyondThem)
{
    Prewarms p;
    std::vector<models::PreparedStream> prepared;
    for (int i = 0; i < 3; ++i)
        prepared.push_back(p.prewarm());
    Prewarms::load(prepared[1]);  // a page took this one
    for (int i = 0; i < 2; ++i)
        prepared.push_back(p.prewarm());
    // Unclaimed: 0, 2, 3, 4. A fifth cast gets no prepared stream (its page
    // prepares its own), and every announced session still runs.
    EXPECT_FALSE(p.try_prewarm());
    for (std::size_t i = 0; i < prepared.size(); ++i)
        EXPECT_TRUE(p.running(prepared[i])) << i;
    EXPECT_EQ(p.log_lines_with("stream playback prewarm skipped title=Clip reason=limit"), 1u);

    // A session a page stopped leaves room for a new one.
    run_sync(p.rt, p.transmux->stop(prepared[2].id));
    prepared.push_back(p.prewarm());
    const bool after_stop[] = {true, true, false, true, true, true};
    for (std::size_t i = 0; i < prepared.size(); ++i)
        EXPECT_EQ(p.running(prepared[i]), after_stop[i]) << i;
    EXPECT_EQ(p.registered().size(), 5u);
    EXPECT_EQ(p.log_lines_with("prewarm ended"), 0u);
}

TEST(TransmuxManager, AnUnclaimedPrewarmEndsAfterItsClaimWindow)
{
    Prewarms p;
    p.transmux->prewarm_limits().claim_window = std::chrono::milliseconds(1500);
    const auto claimed = p.prewarm();
    const auto unclaimed = p.prewarm();
    const auto held_by_window = p.prewarm();
    Prewarms::load(claimed);
    p.transmux->claim(held_by_window.id);  // its window opened; its page has not asked yet
    p.transmux->claim("no-such-session");
    EXPECT_TRUE(p.running(unclaimed));
    p.clock.advance(std::chrono::milliseconds(1500));
    // It leaves the table and its folder goes as its end completes.
    ASSERT_TRUE(p.windows_end());
    EXPECT_EQ(p.registered().size(), 2u);
    EXPECT_FALSE(fs::exists(p.base() / unclaimed.id));
    EXPECT_TRUE(p.running(claimed));
    EXPECT_TRUE(p.running(held_by_window));
    EXPECT_EQ(p.log_lines_with("prewarm ended unclaimed"), 1u);
}

// Seven casts within a few milliseconds: the ones announced with a session
// keep it until their claim window has passed; only that window ends one.
TEST(TransmuxManager, ABurstOfCastsEndsNoAnnouncedSessionBeforeItsClaimWindow)
{
    Prewarms p;
    const auto window = p.transmux->prewarm_limits().claim_window;
    std::vector<models::PreparedStream> announced;
    for (auto& got : p.prewarm_at_once(7))
        if (got)
            announced.push_back(*got);
    ASSERT_EQ(announced.size(), 4u);
    for (std::size_t i = 0; i < announced.size(); ++i)
        EXPECT_TRUE(p.running(announced[i])) << i;

    // Just before the window ends the last page to arrive still finds its
    // session and claims it.
    p.clock.advance(window - std::chrono::seconds(1));
    for (std::size_t i = 0; i < announced.size(); ++i)
        EXPECT_TRUE(p.running(announced[i])) << i;
    Prewarms::load(announced[3]);

    p.clock.advance(std::chrono::seconds(2));
    ASSERT_TRUE(p.windows_end());
    EXPECT_EQ(p.log_lines_with("prewarm ended unclaimed"), 3u);
    EXPECT_EQ(p.registered().size(), 1u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_FALSE(fs::exists(p.base() / announced[i].id)) << i;
    EXPECT_TRUE(p.running(announced[3]));
    EXPECT_EQ(p.log_lines_with("prewarm ended unclaimed"), p.log_lines_with("reason=timeout"));
    // Their places are free again.
    EXPECT_TRUE(p.try_prewarm());
}

}  // namespace
}  // namespace mirava::app_state
