/*
 * Runs the receiver service of a test application against a made-up list of interfaces, and checks
 * its results, the stored status, the events sent and the log lines. The Receiver fixture owns the
 * application and its runtime, and run() carries a coroutine out on that runtime while the test
 * thread waits. The failing starts go through receiver().start(). The tests of a running receiver
 * build a handle themselves, put it into the application state with set_receiver() and get it back
 * with take_receiver(), so they need no successful start.
 */
#include "app_state/receiver_control.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "app_state/app_state.h"
#include "app_state/application.h"
#include "app_state/player_report.h"
#include "runtime/diagnostics_log.h"
#include "runtime/runtime.h"
#include "runtime/task_group.h"
#include "support/manual_clock.h"
#include "support/task_wait.h"
#include "support/temp_home.h"
#include "support/test_application.h"

namespace mirava::app_state {
namespace {

namespace asio = boost::asio;

// Starts that fail before any socket is opened, so they are safe in any
// network namespace; everything that opens sockets is tested in the
// namespaces of tests/dlna_net.
struct Receiver {
    // The order of these members matters: they are destroyed in reverse, so the application is let
    // go before the event list its emit callback writes to, the runtime it runs on, the clock and
    // the home folder.
    testing::TempHome home;
    testing::ManualClock clock;  // the core's; nothing here waits on it
    runtime::Runtime rt{2};
    std::vector<std::string> sent;
    std::shared_ptr<Application> app;
    // Borrowed from `app`, and valid only as long as the application lives.
    AppState* state = nullptr;

    // `listed`: what the receiver finds as the machine's interfaces.
    explicit Receiver(platform::InterfaceLister listed = pinned({}))
    {
        ApplicationOptions options;
        options.emit = [this](std::string_view name, std::string) { sent.emplace_back(name); };
        options.folders = testing::folders_in(home.path());
        options.receiver.list_interfaces = std::move(listed);
        options.clock = &clock;
        app = testing::start_test_application(rt, std::move(options));
        state = &app->state();
    }
    static platform::InterfaceLister pinned(std::vector<platform::InterfaceAddress> listed)
    {
        // The list is captured by value, so the lister can be called long after pinned() has
        // returned, and gives the same interfaces at each call.
        return [listed]() -> Result<std::vector<platform::InterfaceAddress>> { return listed; };
    }
    template <class T>
    T run(asio::awaitable<T> work)
    {
        // Blocks the calling thread until the coroutine ends and rethrows what it threw. It
        // belongs on the test thread, since a runtime thread that called it would be held up
        // waiting.
        return asio::co_spawn(rt.executor(), std::move(work), asio::use_future).get();
    }
    // The lines logged so far, each ended by a line feed as in the file.
    std::string log()
    {
        std::string text;
        for (const auto& line : app->log().lines())
            text += line + "\n";
        return text;
    }
};

TEST(ReceiverService, LoopbackOnlyMeansNoLanAddress)
{
    const auto loopback = platform::InterfaceAddress{"lo", asio::ip::make_address_v4("127.0.0.1"),
                                                     asio::ip::make_address_v4("255.0.0.0")};
    Receiver r(Receiver::pinned({loopback}));
    auto started = r.run(r.app->receiver().start());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, "No LAN IPv4 address was found.");
    const auto service = r.run(r.state->snapshot()).service;
    // A failed start leaves the same status as a stop does, with no address and no port, and
    // announces nothing to the windows.
    EXPECT_EQ(service, (models::ServiceStatus{false, "", std::nullopt, "Service Stopped"}));
    EXPECT_TRUE(r.sent.empty());
    const auto log = r.log();
    EXPECT_NE(log.find("DLNA start requested deviceName="), std::string::npos);
    // The line feed that log() adds pins the end of the line: the list of interfaces is empty, so
    // the loopback one was left out and not merely refused later.
    EXPECT_NE(log.find(" interfaces=\n"), std::string::npos);
    EXPECT_NE(log.find("DLNA start failed no LAN IPv4 address\n"), std::string::npos);
}

TEST(ReceiverService, AFailingEnumerationCountsAsNoAddress)
{
    Receiver r([]() -> Result<std::vector<platform::InterfaceAddress>> {
        return make_error("platform.interfaces", "boom");
    });
    auto started = r.run(r.app->receiver().start());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, "No LAN IPv4 address was found.");
    // The reason is not lost: it is the receiver's first line.
    const auto lines = r.app->log().lines();
    const auto failed = std::find(lines.begin(), lines.end(), "DLNA interface listing failed error=boom");
    ASSERT_NE(failed, lines.end()) << r.log();
    // The listing failure must not be the last line, or the next check would read past the end.
    ASSERT_NE(failed + 1, lines.end());
    // A search backwards from position 0 can match only at the start, so this asks whether the
    // very next line begins with the text.
    EXPECT_EQ((failed + 1)->rfind("DLNA start requested deviceName=", 0), 0u) << r.log();
}

TEST(ReceiverService, StopWithoutReceiverOnlySetsTheStoppedStatus)
{
    Receiver r;
    r.run(r.app->receiver().stop());
    EXPECT_EQ(r.run(r.state->snapshot()).service.message, "Service Stopped");
    EXPECT_TRUE(r.sent.empty());
    // No receiver: a player report is refused without a log line.
    EXPECT_FALSE(r.run(report_player_state(*r.state, "http://a/b.mp4", "playing", 1.0, std::nullopt, r.app->log())));
    EXPECT_EQ(r.log().find("DLNA playback report"), std::string::npos);
}

// A receiver that logs to the application's log, as a started one does.
std::shared_ptr<dlna::ReceiverHandle> idle_receiver(Receiver& r)
{
    // The handle works with the application's own log, so the fixture must outlive it. Its task
    // group starts out empty, and a test adds the tasks it needs.
    runtime::DiagnosticsLog& log = r.app->log();
    auto renderer = upnp::make_shared_renderer_state(r.rt.executor(), upnp::initial_renderer_state("Box", "uuid:x"));
    return std::make_shared<dlna::ReceiverHandle>(r.rt.executor(), renderer, std::make_shared<runtime::TaskGroup>(),
                                                  log);
}

TEST(ReceiverService, PlayerReportsReachTheRunningRenderer)
{
    Receiver r;
    auto handle = idle_receiver(r);
    // Written directly, without a lock, which is fine while the handle has not yet been put into
    // the state and no other code knows it.
    handle->renderer()->unsafe_get().current_uri = "http://10.0.0.9/movie.mp4";
    r.run(set_receiver(*r.state, handle));
    EXPECT_TRUE(r.run(report_player_state(*r.state, "http://10.0.0.9/movie.mp4", "playing", 12.3, std::nullopt, r.app->log())));
    // This report names another URL than the renderer's current one and is refused. The position
    // checked below is still 12.3 and not 1.0, so a refused report changes nothing.
    EXPECT_FALSE(r.run(report_player_state(*r.state, "http://127.0.0.1:4000/x", "playing", 1.0, 5.0, r.app->log())));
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
    auto first = idle_receiver(r);
    // This task does not end by itself, so finding it finished later shows that it was aborted.
    auto forever = first->tasks()->spawn(r.rt.executor(), mirava::testing::until_aborted(), "forever");
    r.run(set_receiver(*r.state, first));
    r.run(set_receiver(*r.state, idle_receiver(r)));
    // Checked as soon as set_receiver() returns, with no further wait: replacing a receiver
    // includes waiting until the tasks of the old one have ended.
    EXPECT_TRUE(forever.is_finished());
    EXPECT_TRUE(first->tasks()->closed());
    EXPECT_NE(r.run(take_receiver(*r.state)), first);
}

}  // namespace
}  // namespace mirava::app_state
