#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "runtime/stream_io.h"
#include "runtime/task.h"
#include "support/manual_clock.h"
#include "support/session_streams.h"

using namespace mirava;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

using CancellableStream = mirava::testing::SocketLikeStream;

asio::awaitable<void> write_into(CancellableStream& stream, std::string bytes, runtime::Clock& clock,
                                 std::optional<runtime::WriteOutcome>& outcome)
{
    outcome = co_await runtime::write_with_deadline(stream, bytes, 6s, clock);
}

}  // namespace

TEST(WriteWithDeadline, EndsAtTheLimitWhateverStepTheWriteIsAt)
{
    struct Case {
        const char* name;
        // The limit passes while the peer's taking of the first byte is
        // still to be seen by the write (true), or while the write waits
        // for the peer (false).
        bool between_steps;
    };
    for (const Case c : {Case{"between two steps", true}, Case{"during a step", false}}) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto work = asio::make_work_guard(io);
        mirava::testing::ManualClock clock;
        CancellableStream stream(io.get_executor(), "", 0);
        std::optional<runtime::WriteOutcome> outcome;
        auto task = runtime::spawn(io.get_executor(), write_into(stream, "abcdef", clock, outcome));
        io.poll();
        ASSERT_TRUE(stream.stalled());
        if (c.between_steps) {
            // The alarm's call is queued before the step's end: its cancel
            // finds nothing under way, and the next step must not start.
            clock.advance(6s);
            stream.take(1);
        } else {
            stream.take(1);
            io.poll();
            ASSERT_TRUE(stream.stalled());
            clock.advance(6s);
        }
        io.poll();
        EXPECT_EQ(outcome, runtime::WriteOutcome::timed_out);
        EXPECT_FALSE(stream.stalled()) << "a step of the write still waits on the peer";
        EXPECT_TRUE(task.is_finished());
        EXPECT_EQ(stream.taken(), "a");
    }
}

TEST(WriteWithDeadline, AWriteTheLimitDoesNotReachIsWritten)
{
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    mirava::testing::ManualClock clock;
    CancellableStream stream(io.get_executor(), "", 2);
    std::optional<runtime::WriteOutcome> outcome;
    auto task = runtime::spawn(io.get_executor(), write_into(stream, "abcdef", clock, outcome));
    io.poll();
    clock.advance(5s);
    stream.take(4);
    io.poll();
    EXPECT_EQ(outcome, runtime::WriteOutcome::written);
    EXPECT_EQ(stream.taken(), "abcdef");
    EXPECT_EQ(clock.pending(), 0u) << "the alarm outlived the write";
}
