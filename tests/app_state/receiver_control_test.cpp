#include "app_state/receiver_control.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <sstream>

#include "app_state/app_handle.h"
#include "app_state/app_state.h"
#include "app_state/player_report.h"
#include "runtime/diagnostics_log.h"
#include "runtime/runtime.h"
#include "runtime/task_group.h"
#include "support/temp_home.h"

namespace mirava::dlna {
namespace {

namespace asio = boost::asio;

// Starts that fail before any socket is opened, so they are safe in any
// network namespace; everything that opens sockets is tested in the
// namespaces of tests/dlna_net.
struct Receiver {
    testing::TempHome home;
    std::unique_ptr<DiagnosticsLog> memory_log = DiagnosticsLog::memory();
    runtime::Runtime rt{2};
    std::vector<std::string> sent;
    std::shared_ptr<AppHandle> app;
    std::shared_ptr<AppState> state;

    Receiver()
    {
        AppHandle::Hooks hooks;
        hooks.emit = [this](std::string_view name, std::string) { sent.emplace_back(name); };
        app = std::make_shared<AppHandle>(rt.executor(), *memory_log, hooks);
        AppStateInner inner;
        inner.settings = default_settings();
        std::filesystem::create_directories(home.path() / "data");
        state = std::make_shared<AppState>(rt.executor(), home.path() / "data", home.path() / "dl", std::move(inner));
    }
    template <class T>
    T run(asio::awaitable<T> work)
    {
        return asio::co_spawn(rt.executor(), std::move(work), asio::use_future).get();
    }
    // The lines logged so far, each ended by a line feed as in the file.
    std::string log()
    {
        std::string text;
        for (const auto& line : memory_log->lines())
            text += line + "\n";
        return text;
    }
};

ReceiverServices pinned(std::vector<platform::InterfaceAddress> listed)
{
    ReceiverServices services;
    services.list_interfaces = [listed]() -> Result<std::vector<platform::InterfaceAddress>> { return listed; };
    return services;
}

TEST(ReceiverService, LoopbackOnlyMeansNoLanAddress)
{
    Receiver r;
    const auto loopback = platform::InterfaceAddress{"lo", asio::ip::make_address_v4("127.0.0.1"),
                                                     asio::ip::make_address_v4("255.0.0.0")};
    auto started = r.run(start_receiver_service(r.app, r.state, pinned({loopback})));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, "No LAN IPv4 address was found.");
    const auto service = r.run(r.state->snapshot()).service;
    EXPECT_EQ(service, (ServiceStatus{false, "", std::nullopt, "Service Stopped"}));
    EXPECT_TRUE(r.sent.empty());
    const auto log = r.log();
    EXPECT_NE(log.find("DLNA start requested deviceName="), std::string::npos);
    EXPECT_NE(log.find(" interfaces=\n"), std::string::npos);
    EXPECT_NE(log.find("DLNA start failed no LAN IPv4 address\n"), std::string::npos);
}

TEST(ReceiverService, AFailingEnumerationCountsAsNoAddress)
{
    Receiver r;
    ReceiverServices services;
    services.list_interfaces = []() -> Result<std::vector<platform::InterfaceAddress>> {
        return make_error("platform.interfaces", "boom");
    };
    std::shared_ptr<DiagnosticsLog> log = DiagnosticsLog::memory();
    services.log = log;
    auto started = r.run(start_receiver_service(r.app, r.state, services));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, "No LAN IPv4 address was found.");
    // The reason is not lost.
    const auto lines = log->lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "DLNA interface listing failed error=boom");
}

TEST(ReceiverService, StopWithoutReceiverOnlySetsTheStoppedStatus)
{
    Receiver r;
    r.run(stop_receiver_service(*r.state));
    EXPECT_EQ(r.run(r.state->snapshot()).service.message, "Service Stopped");
    EXPECT_TRUE(r.sent.empty());
    // No receiver: a player report is refused without a log line.
    EXPECT_FALSE(r.run(report_player_state(*r.state, "http://a/b.mp4", "playing", 1.0, std::nullopt, *r.memory_log)));
    EXPECT_EQ(r.log().find("DLNA playback report"), std::string::npos);
}

std::shared_ptr<ReceiverHandle> idle_receiver(Receiver& r, DiagnosticsLog& log)
{
    auto renderer = make_shared_renderer_state(r.rt.executor(), initial_renderer_state("Box", "uuid:x"));
    return std::make_shared<ReceiverHandle>(r.rt.executor(), renderer, std::make_shared<runtime::TaskGroup>(), log);
}

TEST(ReceiverService, PlayerReportsReachTheRunningRenderer)
{
    Receiver r;
    auto log = DiagnosticsLog::memory();
    auto handle = idle_receiver(r, *log);
    handle->renderer()->unsafe_get().current_uri = "http://10.0.0.9/movie.mp4";
    r.run(set_receiver(*r.state, handle));
    EXPECT_TRUE(r.run(report_player_state(*r.state, "http://10.0.0.9/movie.mp4", "playing", 12.3, std::nullopt, *log)));
    EXPECT_FALSE(r.run(report_player_state(*r.state, "http://127.0.0.1:4000/x", "playing", 1.0, 5.0, *log)));
    EXPECT_EQ(handle->renderer()->unsafe_get().transport_state, "PLAYING");
    EXPECT_DOUBLE_EQ(handle->renderer()->unsafe_get().position_seconds, 12.3);
    auto taken = r.run(take_receiver(*r.state));
    EXPECT_EQ(taken, handle);
    r.run(taken->stop());
    EXPECT_TRUE(taken->tasks()->closed());
    EXPECT_EQ(taken->tasks()->running(), 0u);
}

TEST(ReceiverService, ADisplacedReceiverIsStopped)
{
    Receiver r;
    auto log = DiagnosticsLog::memory();
    auto first = idle_receiver(r, *log);
    auto forever = first->tasks()->spawn(r.rt.executor(), runtime::sleep_for(std::chrono::hours(1)), "forever");
    r.run(set_receiver(*r.state, first));
    r.run(set_receiver(*r.state, idle_receiver(r, *log)));
    EXPECT_TRUE(forever.is_finished());
    EXPECT_TRUE(first->tasks()->closed());
    EXPECT_NE(r.run(take_receiver(*r.state)), first);
}

}  // namespace
}  // namespace mirava::dlna
