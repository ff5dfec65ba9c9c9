/*
 * Checks that overlapping probes of one URL are merged into one, and that a waiting call still
 * gets its answer when the probe it waits for is aborted. The fake probe logs its URL under a lock
 * and then waits on a watch value, so a test decides how long a probe stays in flight. Each test
 * starts one call, waits until it is logged, adds overlapping calls and only then opens the gate.
 */
#include "app_state/shared_probe.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/watch.h"

namespace mirava::dlna {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A probe stand-in that answers vod for every URL once the gate opens, and
// records the URLs it was asked for.
struct GatedProbe {
    runtime::Runtime rt{2};
    runtime::WatchSender<bool> gate;
    runtime::WatchReceiver<bool> gate_rx;
    std::mutex mutex;
    std::vector<std::string> asked;
    KindProbe shared;

    GatedProbe()
    {
        auto [tx, rx] = runtime::make_watch<bool>(false);
        gate = std::move(tx);
        gate_rx = std::move(rx);
        shared = share_concurrent_probes([this](std::string url) -> asio::awaitable<StreamKind> {
            {
                std::lock_guard lock(mutex);
                asked.push_back(url);
            }
            auto rx = gate.subscribe();
            // The value is read before each wait, so a probe that starts after the gate opened
            // answers at once. The last call of the first test depends on this.
            while (!rx.borrow())
                co_await rx.changed();
            co_return StreamKind::vod;
        });
    }
    std::future<StreamKind> call(std::string url)
    {
        return asio::co_spawn(rt.executor(), shared(std::move(url)), asio::use_future);
    }
    std::size_t asked_count()
    {
        std::lock_guard lock(mutex);
        return asked.size();
    }
    // Bounded: the probes start on the runtime's threads.
    void wait_asked(std::size_t n)
    {
        // Polls for about one second at most, 200 rounds of 5 ms. The exact comparison afterwards
        // also fails when more than n probes have started.
        for (int i = 0; i < 200 && asked_count() < n; ++i)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(asked_count(), n);
    }
};

TEST(SharedProbe, CastsOfOneUrlDuringItsProbeShareTheAnswer)
{
    GatedProbe p;
    auto first = p.call("http://10.0.0.2/a.mp4");
    p.wait_asked(1);
    auto again = p.call("http://10.0.0.2/a.mp4");
    auto other = p.call("http://10.0.0.2/b.mp4");
    p.wait_asked(2);
    std::this_thread::sleep_for(20ms);  // a second probe of a.mp4 would start here
    EXPECT_EQ(p.asked_count(), 2u);
    p.gate.send(true);
    EXPECT_EQ(first.get(), StreamKind::vod);
    EXPECT_EQ(again.get(), StreamKind::vod);
    EXPECT_EQ(other.get(), StreamKind::vod);
    // The order is fixed because a.mp4 was already logged before b.mp4 was requested.
    EXPECT_EQ(p.asked, (std::vector<std::string>{"http://10.0.0.2/a.mp4", "http://10.0.0.2/b.mp4"}));

    // Nothing is remembered once the probe has answered.
    EXPECT_EQ(p.call("http://10.0.0.2/a.mp4").get(), StreamKind::vod);
    EXPECT_EQ(p.asked_count(), 3u);
}

TEST(SharedProbe, AWaitingCastProbesItselfWhenTheRunningProbeIsAborted)
{
    GatedProbe p;
    // The probe is a parameter, so the coroutine frame holds its own copy while the task runs.
    auto probe_a = [](KindProbe probe) -> asio::awaitable<void> { co_await probe("http://10.0.0.2/a.mp4"); };
    auto leader = runtime::spawn(p.rt.executor(), probe_a(p.shared), "leader");
    p.wait_asked(1);
    auto waiting = p.call("http://10.0.0.2/a.mp4");
    std::this_thread::sleep_for(20ms);
    leader.abort();
    // The gate is still closed, so there is no answer to share yet: the waiting call has to log
    // a.mp4 again by running the probe itself.
    p.wait_asked(2);
    p.gate.send(true);
    // The bounded wait turns a waiter that is never woken into a failure instead of a hang in
    // get().
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), StreamKind::vod);
}

}  // namespace
}  // namespace mirava::dlna
