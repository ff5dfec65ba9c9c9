/*
 * Tests sleeps and alarms on a clock the test moves by hand, and once on the system's steady
 * clock. With the manual clock each step has two halves: advance() makes waits due, and the next
 * io.poll() runs the coroutines and callbacks they release. The checks therefore follow a poll,
 * and compare a shared list of notes with what the clock still counts as pending.
 */
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "runtime/clock.h"
#include "runtime/task.h"
#include "support/manual_clock.h"

using namespace mirava;
using namespace std::chrono_literals;
using mirava::testing::ManualClock;
namespace asio = boost::asio;

namespace {

// Holds the clock and notes by reference, so both must outlive the coroutine. An abort during the
// sleep skips the push_back, so a note proves a real wake-up.
asio::awaitable<void> sleep_then_note(runtime::Clock& clock, runtime::Clock::duration wait, std::string name,
                                      std::vector<std::string>& notes)
{
    co_await clock.sleep_for(wait);
    notes.push_back(name);
}

}  // namespace

// Everything runs on the test's own thread: io.poll() runs what is ready,
// and nothing is ready until the test moves the clock.
TEST(ManualClock, WakesSleepsInTheOrderOfTheirTimesOnlyOnceTheTimeHasCome)
{
    asio::io_context io;
    auto work = asio::make_work_guard(io);  // poll() would stop an idle context
    ManualClock clock;
    std::vector<std::string> notes;
    // The longest sleep is spawned first, so waking in spawn order would put "late" before "early"
    // and fail.
    auto late = runtime::spawn(io.get_executor(), sleep_then_note(clock, 6s, "late", notes));
    auto early = runtime::spawn(io.get_executor(), sleep_then_note(clock, 2s, "early", notes));
    auto none = runtime::spawn(io.get_executor(), sleep_then_note(clock, 0s, "at once", notes));
    io.poll();
    EXPECT_EQ(notes, std::vector<std::string>{"at once"});
    EXPECT_EQ(clock.pending(), 2u);

    // One millisecond short of the 2 s sleep, so nothing new may wake.
    clock.advance(1999ms);
    io.poll();
    EXPECT_EQ(notes.size(), 1u);
    // Jumps to 11.999 s, past both 2 s and 6 s in one step, so the order must come from the due
    // times.
    clock.advance(10s);
    io.poll();
    EXPECT_EQ(notes, (std::vector<std::string>{"at once", "early", "late"}));
    EXPECT_EQ(clock.pending(), 0u);
    EXPECT_TRUE(late.is_finished() && early.is_finished() && none.is_finished());
}

TEST(ManualClock, AnAbortedSleepEndsAndLeavesNothingPending)
{
    asio::io_context io;
    auto work = asio::make_work_guard(io);  // poll() would stop an idle context
    ManualClock clock;
    std::vector<std::string> notes;
    auto task = runtime::spawn(io.get_executor(), sleep_then_note(clock, 5s, "woke", notes));
    io.poll();
    ASSERT_EQ(clock.pending(), 1u);
    // The abort takes effect in the poll that follows, where the sleep ends and withdraws from the
    // clock.
    task.abort();
    io.poll();
    EXPECT_TRUE(task.is_finished());
    EXPECT_EQ(clock.pending(), 0u);
    clock.advance(10s);
    io.poll();
    EXPECT_TRUE(notes.empty());
}

TEST(ManualClock, AnAlarmFiresOnceWhenDueAndNeverOnceCancelledOrDropped)
{
    asio::io_context io;
    auto work = asio::make_work_guard(io);  // poll() would stop an idle context
    ManualClock clock;
    std::vector<std::string> fired;
    auto kept = clock.set_alarm_after(io.get_executor(), 3s, [&] { fired.push_back("kept"); });
    auto cancelled = clock.set_alarm_after(io.get_executor(), 1s, [&] { fired.push_back("cancelled"); });
    {
        // The handle owns its alarm: leaving this block destroys it before the 1 s is up, so the
        // callback must not run.
        auto dropped = clock.set_alarm_after(io.get_executor(), 1s, [&] { fired.push_back("dropped"); });
    }
    auto past = clock.set_alarm(io.get_executor(), clock.now() - 1s, [&] { fired.push_back("past"); });
    cancelled.cancel();
    io.poll();
    EXPECT_EQ(fired, std::vector<std::string>{"past"});

    // Makes "kept" due, but it runs only in the next poll. The later jump of an hour shows that it
    // does not fire again.
    clock.advance(3s);
    // Due, but its call waits for its executor: a cancel made before then
    // still stops it.
    auto late_cancel = clock.set_alarm(io.get_executor(), clock.now() - 1s, [&] { fired.push_back("late"); });
    late_cancel.cancel();
    io.poll();
    clock.advance(1h);
    io.poll();
    EXPECT_EQ(fired, (std::vector<std::string>{"past", "kept"}));
}

TEST(SteadyClock, SleepsAndAlarmsFollowTheSystemsTime)
{
    asio::io_context io;
    auto& clock = runtime::steady_clock();
    std::vector<std::string> notes;
    const auto started = clock.now();
    auto sleeper = runtime::spawn(io.get_executor(), sleep_then_note(clock, 20ms, "slept", notes));
    auto alarm = clock.set_alarm_after(io.get_executor(), 10ms, [&] { notes.push_back("alarm"); });
    auto cancelled = clock.set_alarm_after(io.get_executor(), 5ms, [&] { notes.push_back("cancelled"); });
    cancelled.cancel();
    // With no work guard the context runs out of work by itself, so the 5 s only bounds a hang.
    io.run_for(5s);  // ends once the two are done
    EXPECT_EQ(notes, (std::vector<std::string>{"alarm", "slept"}));
    EXPECT_GE(clock.now() - started, 20ms);
}
