#pragma once
// A responder on a socket in memory and a clock the test moves, all run on
// the test's own thread: a test hands it datagrams, moves the time, and
// reads every send with the time it went out. Its messages carry the ids
// "nls-1", "nls-2", … in the order they are drawn, and a fixed wall time.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "dlna/ssdp_responder.h"
#include "runtime/watch.h"
#include "support/manual_clock.h"
#include "support/memory_datagram_socket.h"

namespace mirava::testing {

// Sat, 6 Dec 2025 04:05:09 UTC.
inline constexpr std::int64_t BENCH_UNIX_SECONDS = 1764993909;
inline const std::chrono::system_clock::time_point BENCH_WALL_TIME{std::chrono::seconds(BENCH_UNIX_SECONDS)};

inline dlna::SsdpIdentity bench_identity()
{
    return dlna::SsdpIdentity{"uuid:5f2b1c3e-8a7d-4e21-9b6f-0c1d2e3f4a5b", "1765859259",
                              boost::asio::ip::make_address_v4("10.77.1.2"), 8200};
}

struct SsdpBench {
    using Responder = dlna::BasicSsdpResponder<MemoryDatagramSocket>;

    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    ManualClock clock;
    const runtime::Clock::time_point start = clock.now();
    std::unique_ptr<runtime::DiagnosticsLog> log = runtime::DiagnosticsLog::memory();
    int ids_drawn = 0;
    std::shared_ptr<Responder> responder = std::make_shared<Responder>(
        Responder{bench_identity(),
                  {platform::InterfaceAddress{"veth0", boost::asio::ip::make_address_v4("10.77.1.2"),
                                              boost::asio::ip::make_address_v4("255.255.255.0")}},
                  MemoryDatagramSocket(io.get_executor(), clock),
                  *log,
                  dlna::SessionSources{clock, [this] { return "nls-" + std::to_string(++ids_drawn); },
                                       [] { return BENCH_WALL_TIME; }}});
    runtime::WatchSender<bool> stop;
    dlna::ShutdownReceiver shutdown;

    SsdpBench()
    {
        auto [tx, rx] = runtime::make_watch<bool>(false);
        stop = std::move(tx);
        shutdown = std::move(rx);
    }

    MemoryDatagramSocket& socket() { return responder->socket; }
    const std::vector<MemoryDatagramSocket::Datagram>& sends() { return socket().sends(); }

    // Runs what is ready now. A session that never comes to a wait fails
    // the test instead of hanging it.
    void settle()
    {
        for (int step = 0; step < 100000; ++step)
            if (io.poll_one() == 0)
                return;
        ADD_FAILURE() << "the session kept running without a wait";
    }
    void advance(runtime::Clock::duration by)
    {
        clock.advance(by);
        settle();
    }
    // Moves the time on in steps of 10 ms, so that each wait wakes at its
    // own time and the next one is counted from there.
    void run_for(std::chrono::milliseconds total)
    {
        for (auto left = total; left > std::chrono::milliseconds(0); left -= std::chrono::milliseconds(10))
            advance(std::min(left, std::chrono::milliseconds(10)));
    }
    std::chrono::milliseconds since_start(runtime::Clock::time_point at) const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(at - start);
    }

    // The stamp of the message that drew id `n`.
    static dlna::MessageStamp stamp(int n)
    {
        return dlna::MessageStamp{BENCH_UNIX_SECONDS, BENCH_WALL_TIME, "nls-" + std::to_string(n)};
    }
};

}  // namespace mirava::testing
