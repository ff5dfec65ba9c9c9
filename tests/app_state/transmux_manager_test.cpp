#include "app_state/transmux_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

#include "models/media_rules.h"
#include "runtime/runtime.h"
#include "support/fixture_server.h"
#include "support/loopback_client.h"
#include "support/temp_home.h"
#include "support/test_media.h"
#include "transmux/session_folder.h"

namespace mirava::app_state {
namespace {

namespace fs = std::filesystem;
using mirava::testing::run_sync;

// A manager with a private session base, prewarming a local FLV file as a
// phone's cast would be prewarmed.
struct Prewarms {
    mirava::testing::TempHome home;
    std::unique_ptr<runtime::DiagnosticsLog> log = runtime::DiagnosticsLog::memory();
    runtime::Runtime rt{3};
    std::shared_ptr<platform::ChildRegistry> children = std::make_shared<platform::ChildRegistry>();
    std::shared_ptr<TransmuxManager> transmux;

    Prewarms()
    {
        transmux = std::make_shared<TransmuxManager>(rt.executor(), children, *log,
                                                     outbound_proxy::EnvironmentChanges{});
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

    models::PreparedStream prewarm()
    {
        auto item = models::new_received_item("file://" + (mirava::testing::test_media_dir() / "clip.flv").string(),
                                              "Clip");
        auto prepared = run_sync(rt, transmux->prewarm(item));
        if (!prepared)
            ADD_FAILURE() << "prewarm failed";
        return prepared.value_or(models::PreparedStream{});
    }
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

TEST(TransmuxManager, KeepsAtMostFourUnclaimedPrewarmsAndEndsTheOldestFirst)
{
    Prewarms p;
    p.transmux->prewarm_limits().claim_window = std::chrono::minutes(5);
    std::vector<models::PreparedStream> prepared;
    for (int i = 0; i < 3; ++i)
        prepared.push_back(p.prewarm());
    Prewarms::load(prepared[1]);  // a page took this one
    for (int i = 0; i < 3; ++i)
        prepared.push_back(p.prewarm());
    // Unclaimed: 0, 2, 3, 4, 5 -> the oldest of them, 0, has ended; the
    // claimed one does not count.
    const bool expected[] = {false, true, true, true, true, true};
    for (std::size_t i = 0; i < prepared.size(); ++i)
        EXPECT_EQ(p.running(prepared[i]), expected[i]) << i;

    // A session a page stopped leaves room for a new one.
    run_sync(p.rt, p.transmux->stop(prepared[2].id));
    prepared.push_back(p.prewarm());
    const bool after_stop[] = {false, true, false, true, true, true, true};
    for (std::size_t i = 0; i < prepared.size(); ++i)
        EXPECT_EQ(p.running(prepared[i]), after_stop[i]) << i;
    EXPECT_EQ(p.registered().size(), 5u);
}

TEST(TransmuxManager, AnUnclaimedPrewarmEndsAfterItsClaimWindow)
{
    Prewarms p;
    p.transmux->prewarm_limits().claim_window = std::chrono::milliseconds(1500);
    const auto claimed = p.prewarm();
    const auto unclaimed = p.prewarm();
    Prewarms::load(claimed);
    EXPECT_TRUE(p.running(unclaimed));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (p.running(unclaimed) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(p.running(unclaimed));
    EXPECT_FALSE(fs::exists(p.base() / unclaimed.id));
    EXPECT_TRUE(p.running(claimed));
}

}  // namespace
}  // namespace mirava::app_state
