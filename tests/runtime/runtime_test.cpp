#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/async_mutex.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "runtime/select.h"
#include "runtime/task.h"
#include "runtime/task_group.h"
#include "runtime/watch.h"
#include "runtime/work_backlog.h"
#include "support/manual_clock.h"

using namespace mirava::runtime;
using namespace std::chrono_literals;

namespace {

template <class T>
T run_blocking(Runtime& rt, asio::awaitable<T> work)
{
    return asio::co_spawn(rt.executor(), std::move(work), asio::use_future).get();
}

// Spawned work is written as coroutine functions with reference
// parameters, not as lambdas with captures: a lambda object passed as a
// temporary dies at the end of the statement while its coroutine still
// runs and reads the captures through it.
asio::awaitable<void> set_after(std::chrono::steady_clock::duration delay, std::atomic<bool>& flag)
{
    co_await sleep_for(delay);
    flag = true;
}

asio::awaitable<void> sleep_then_count(std::atomic<int>& woke)
{
    co_await sleep_for(10s);
    ++woke;
}

asio::awaitable<void> set_when_locked(AsyncMutex& mutex, std::atomic<bool>& flag)
{
    auto guard = co_await mutex.lock();
    flag = true;
}

asio::awaitable<void> spawn_child_later(TaskGroup& group, std::atomic<bool>& child_done)
{
    co_await sleep_for(20ms);
    group.spawn(co_await asio::this_coro::executor, set_after(50ms, child_done));
}

}  // namespace

// Run on one thread so that arrival order is the spawn order (each waiter
// queues before the next task starts), and with four so that waiters race.
class AsyncMutexOrder : public ::testing::TestWithParam<std::size_t> {};
INSTANTIATE_TEST_SUITE_P(Threads, AsyncMutexOrder, ::testing::Values(1u, 4u));

TEST_P(AsyncMutexOrder, OnePermitAndFifoOrder)
{
    Runtime rt(GetParam());
    AsyncMutex mutex(rt.executor());
    std::atomic<int> inside{0};
    std::atomic<int> max_inside{0};
    std::mutex order_mutex;
    std::vector<int> order;

    auto holder = run_blocking(rt, [&]() -> asio::awaitable<AsyncMutex::Guard> { co_return co_await mutex.lock(); }());
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 8; ++i) {
        // Parameters, not captures: the coroutine outlives the lambda object.
        auto body = [](AsyncMutex& mutex, std::atomic<int>& inside, std::atomic<int>& max_inside,
                       std::mutex& order_mutex, std::vector<int>& order, int i) -> asio::awaitable<void> {
            auto guard = co_await mutex.lock();
            int now = ++inside;
            max_inside = std::max(max_inside.load(), now);
            {
                std::lock_guard lock(order_mutex);
                order.push_back(i);
            }
            co_await sleep_for(1ms);
            --inside;
        };
        tasks.push_back(spawn(rt.executor(), body(mutex, inside, max_inside, order_mutex, order, i)));
        // On one thread the spawn order is the arrival order; with several,
        // give each waiter time to queue (only order is checked, and only on one).
        if (GetParam() > 1)
            std::this_thread::sleep_for(5ms);
    }
    holder.unlock();
    for (auto& t : tasks)
        run_blocking(rt, t.wait());
    EXPECT_EQ(max_inside, 1);
    if (GetParam() == 1)
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    else
        EXPECT_EQ(order.size(), 8u);  // nobody starved
}

TEST(AsyncMutex, AbortedWaiterReleasesNothing)
{
    Runtime rt(2);
    AsyncMutex mutex(rt.executor());
    auto holder = run_blocking(rt, [&]() -> asio::awaitable<AsyncMutex::Guard> { co_return co_await mutex.lock(); }());
    std::atomic<bool> got{false};
    auto waiter = spawn(rt.executor(), set_when_locked(mutex, got));
    std::this_thread::sleep_for(10ms);
    waiter.abort();
    run_blocking(rt, waiter.wait());
    EXPECT_FALSE(got);
    // The permit is still ours: nobody else may take it.
    EXPECT_FALSE(mutex.try_lock_raw());
    holder.unlock();
    EXPECT_TRUE(mutex.try_lock_raw());
}

TEST(Oneshot, ValueOrClosed)
{
    Runtime rt(2);
    {
        auto [tx, rx] = make_oneshot<bool>(rt.executor());
        EXPECT_TRUE(tx.send(true));
        EXPECT_EQ(run_blocking(rt, rx.recv()), std::optional<bool>(true));
    }
    {
        auto [tx, rx] = make_oneshot<bool>(rt.executor());
        auto waiting = asio::co_spawn(rt.executor(), rx.recv(), asio::use_future);
        { auto dropped = std::move(tx); }
        EXPECT_EQ(waiting.get(), std::nullopt);
    }
}

TEST(Watch, SeesLatestAndSenderDrop)
{
    Runtime rt(2);
    auto [tx, rx] = make_watch<int>(0);
    auto next_value = [](WatchReceiver<int> rx) -> asio::awaitable<int> {
        co_await rx.changed();
        co_return rx.borrow();
    };
    auto waiting = asio::co_spawn(rt.executor(), next_value(rx), asio::use_future);
    std::this_thread::sleep_for(5ms);
    tx.send(7);
    EXPECT_EQ(waiting.get(), 7);
    auto wait_change = [](WatchReceiver<int> rx) -> asio::awaitable<bool> { co_return co_await rx.changed(); };
    auto ended = asio::co_spawn(rt.executor(), wait_change(tx.subscribe()), asio::use_future);
    { auto dropped = std::move(tx); }
    EXPECT_FALSE(ended.get());
}

TEST(Select, FirstBranchWinsAndLoserIsCancelled)
{
    Runtime rt(2);
    std::atomic<bool> loser_finished{false};
    auto result = run_blocking(rt, [&]() -> asio::awaitable<std::size_t> {
        auto slow = [&]() -> asio::awaitable<int> {
            co_await sleep_for(10s);
            loser_finished = true;
            co_return 1;
        };
        auto v = co_await select(slow(), deadline(5ms));
        co_return v.index();
    }());
    EXPECT_EQ(result, 1u);
    EXPECT_FALSE(loser_finished);
}

// Steps of about a millisecond, each after a trip through the executor;
// `overlapped` is set when one begins while another is under way.
asio::awaitable<void> busy_steps(int steps, std::atomic<int>& inside, std::atomic<bool>& overlapped)
{
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < steps; ++i) {
        co_await asio::post(executor, asio::use_awaitable);
        if (inside.fetch_add(1) != 0)
            overlapped = true;
        const auto until = std::chrono::steady_clock::now() + 1ms;
        while (std::chrono::steady_clock::now() < until) {
        }
        inside.fetch_sub(1);
    }
}

// Called straight on a pool of threads, a select still runs its branches
// one step at a time: the winner cancels the loser from its own step, and
// must never meet it halfway through one on another thread.
TEST(Select, BranchesTakeTurnsAlsoOnAPoolOfThreads)
{
    Runtime rt(4);
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    auto winner = run_blocking(rt, [](std::atomic<int>& inside, std::atomic<bool>& overlapped) -> asio::awaitable<std::size_t> {
        auto v = co_await select(busy_steps(20, inside, overlapped), busy_steps(40, inside, overlapped),
                                 busy_steps(40, inside, overlapped));
        co_return v.index();
    }(inside, overlapped));
    EXPECT_EQ(winner, 0u);
    EXPECT_FALSE(overlapped);
}

// A branch that takes every type of cancellation, and tells when it has
// begun. (A select cancelled by a type its branches do not take waits for
// them to end on their own: the first cancel of a race is the only one.)
asio::awaitable<void> sleep_taking_any_cancel(std::atomic<bool>& begun)
{
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
    begun = true;
    co_await sleep_for(10s);
}

// A select whose every branch failed throws the first failure; true when
// that was an abort.
bool ended_by_abort(const asio::multiple_exceptions& e)
{
    try {
        std::rethrow_exception(e.first_exception());
    } catch (const boost::system::system_error& first) {
        return first.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

// True when the select ended by the caller's cancellation.
asio::awaitable<bool> select_until_cancelled(std::atomic<bool>& begun)
{
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
    try {
        std::atomic<bool> other_begun{false};
        co_await select(sleep_taking_any_cancel(begun), sleep_taking_any_cancel(other_begun));
    } catch (const asio::multiple_exceptions& e) {
        co_return ended_by_abort(e);
    }
    co_return false;
}

// Called straight on a pool of threads, a select hands the caller's
// cancellation on to its branches with its type, as a caller on a strand
// would.
TEST(Select, OnAPoolOfThreadsTheCallersCancelReachesTheBranchesWithItsType)
{
    asio::thread_pool pool(4);
    for (auto type : {asio::cancellation_type::terminal, asio::cancellation_type::partial,
                      asio::cancellation_type::total}) {
        SCOPED_TRACE(static_cast<int>(type));
        std::atomic<bool> begun{false};
        asio::cancellation_signal signal;
        auto ended = asio::co_spawn(pool, select_until_cancelled(begun),
                                    asio::bind_cancellation_slot(signal.slot(), asio::use_future));
        const auto give_up = std::chrono::steady_clock::now() + 5s;
        while (!begun && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(begun);
        signal.emit(type);
        ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);  // not the branches' 10 s
        EXPECT_TRUE(ended.get());
    }
}

// Where a round's cancel meets the select: in the middle of the winner's
// steps, while the loser winds down after its own cancel, or in the very
// step that ends the race, so that it arrives once the race is over.
enum class CancelMeets { winner_midway, loser_winding_down, the_last_step };

struct CancelRound {
    asio::any_io_executor pool;
    asio::cancellation_signal signal;  // the caller's
    asio::cancellation_type type;
    CancelMeets meets;
    std::atomic<bool> emitted{false};

    // Emits the caller's cancel from another thread of the pool and waits
    // for it, so that it is under way before this step goes on.
    void emit_elsewhere()
    {
        asio::post(pool, [this] {
            signal.emit(type);
            emitted.store(true, std::memory_order_release);
        });
        const auto give_up = std::chrono::steady_clock::now() + 2s;
        while (!emitted.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < give_up)
            std::this_thread::yield();
    }
};

// Both branches take every type of cancellation.
asio::awaitable<void> round_winner(CancelRound& round)
{
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
    if (round.meets == CancelMeets::winner_midway) {
        round.emit_elsewhere();
        co_await asio::post(executor, asio::use_awaitable);
        co_await asio::post(executor, asio::use_awaitable);
    }
}

asio::awaitable<void> round_loser(CancelRound& round)
{
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
    co_await asio::this_coro::throw_if_cancelled(false);
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, 10s);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (round.meets == CancelMeets::loser_winding_down) {
        round.emit_elsewhere();
        co_await asio::post(executor, asio::use_awaitable);
    } else if (round.meets == CancelMeets::the_last_step) {
        round.emit_elsewhere();
    }
    if (ec)
        throw boost::system::system_error(ec);
}

// The winner's index, -1 when the select ended by cancellation, -2 when
// by another failure.
asio::awaitable<int> round_caller(CancelRound& round)
{
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
    try {
        auto v = co_await select(round_winner(round), round_loser(round));
        co_return static_cast<int>(v.index());
    } catch (const asio::multiple_exceptions& e) {
        co_return ended_by_abort(e) ? -1 : -2;
    }
}

// A caller on a pool of threads whose cancel meets its select at any point,
// the race's last step included, over and over: each select ends as the
// cancel's timing says, and nothing touches the race once it is over (run
// it under the address sanitizer to see the latter).
TEST(Select, OnAPoolOfThreadsACancelMayMeetTheRaceAtAnyPoint)
{
    asio::thread_pool pool(4);
    const asio::cancellation_type types[] = {asio::cancellation_type::terminal, asio::cancellation_type::partial,
                                             asio::cancellation_type::total};
    const CancelMeets meetings[] = {CancelMeets::winner_midway, CancelMeets::loser_winding_down,
                                    CancelMeets::the_last_step};
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    int rounds = 0;
    for (; rounds < 2000 && std::chrono::steady_clock::now() < give_up; ++rounds) {
        auto round = std::make_unique<CancelRound>();
        round->pool = pool.get_executor();
        round->type = types[rounds % 3];
        round->meets = meetings[rounds / 3 % 3];
        auto ended = asio::co_spawn(pool, round_caller(*round),
                                    asio::bind_cancellation_slot(round->signal.slot(), asio::use_future));
        if (ended.wait_for(5s) != std::future_status::ready) {
            ADD_FAILURE() << "round " << rounds << " did not end";
            pool.stop();
            pool.join();
            round.release();  // still referred to by the abandoned coroutines
            return;
        }
        // Once the winner is through, the loser is cancelled already and a
        // later cancel changes nothing.
        const int expected = round->meets == CancelMeets::winner_midway ? -1 : 0;
        ASSERT_EQ(ended.get(), expected) << "round " << rounds;
    }
    EXPECT_GT(rounds, 0);
}

TEST(TaskHandle, AbortStopsAtNextSuspension)
{
    Runtime rt(2);
    std::atomic<bool> after{false};
    auto task = spawn(rt.executor(), set_after(10s, after));
    EXPECT_FALSE(task.is_finished());
    task.abort();
    run_blocking(rt, task.wait());
    EXPECT_TRUE(task.is_finished());
    EXPECT_FALSE(after);
}

TEST(TaskGroup, AbortAllEndsEveryTaskAndClosesTheGroup)
{
    Runtime rt(2);
    TaskGroup group;
    std::atomic<int> woke{0};
    for (int i = 0; i < 3; ++i)
        group.spawn(rt.executor(), sleep_then_count(woke));
    // A finished task is not counted.
    run_blocking(rt, group.spawn(rt.executor(), []() -> asio::awaitable<void> { co_return; }()).wait());
    EXPECT_EQ(group.running(), 3u);
    group.abort_all();
    run_blocking(rt, group.wait());
    EXPECT_EQ(group.running(), 0u);
    EXPECT_TRUE(group.closed());
    // A task spawned into a closed group (an accept that completed during
    // a stop) is aborted at once.
    auto late = group.spawn(rt.executor(), sleep_then_count(woke));
    run_blocking(rt, late.wait());
    EXPECT_EQ(woke.load(), 0);
}

TEST(TaskGroup, WaitAlsoWaitsForTasksSpawnedMeanwhile)
{
    Runtime rt(2);
    TaskGroup group;
    std::atomic<bool> child_done{false};
    group.spawn(rt.executor(), spawn_child_later(group, child_done));
    run_blocking(rt, group.wait());
    EXPECT_TRUE(child_done);
}

TEST(TaskGroup, PruningEndedTasksKeepsTheRunningOnes)
{
    Runtime rt(2);
    TaskGroup group;
    std::atomic<int> woke{0};
    for (int i = 0; i < 3; ++i)
        group.spawn(rt.executor(), sleep_then_count(woke));
    // Far more ended tasks than the list keeps before it sheds them.
    for (int i = 0; i < 300; ++i)
        run_blocking(rt, group.spawn(rt.executor(), []() -> asio::awaitable<void> { co_return; }()).wait());
    EXPECT_EQ(group.running(), 3u);
    group.abort_all();
    run_blocking(rt, group.wait());
    EXPECT_EQ(group.running(), 0u);
    EXPECT_EQ(woke.load(), 0);
}

asio::awaitable<void> note_room(WorkBacklog& backlog, Clock::duration patience, Clock& clock,
                                std::optional<bool>& room)
{
    room = co_await backlog.wait_for_room(patience, clock);
}

// On the test's thread, with a clock the test moves.
TEST(WorkBacklog, WaitsForRoomUntilAnEntryEndsOrPatienceRunsOut)
{
    asio::io_context io;
    auto work = asio::make_work_guard(io);  // poll() would stop an idle context
    mirava::testing::ManualClock clock;
    auto backlog = std::make_shared<WorkBacklog>(2);
    std::optional<bool> at_once;
    spawn(io.get_executor(), note_room(*backlog, 0ms, clock, at_once));
    io.poll();
    EXPECT_EQ(at_once, true);

    auto first = WorkBacklog::enter(backlog);
    auto second = WorkBacklog::enter(backlog);
    EXPECT_EQ(backlog->pending(), 2u);
    // Full: a waiter gives up when its patience has passed, not before.
    std::optional<bool> gave_up;
    spawn(io.get_executor(), note_room(*backlog, 100ms, clock, gave_up));
    io.poll();
    clock.advance(99ms);
    io.poll();
    EXPECT_FALSE(gave_up);
    clock.advance(1ms);
    io.poll();
    EXPECT_EQ(gave_up, false);

    // A waiter that gave up takes no wake-up from one that still waits.
    std::optional<bool> waiting;
    spawn(io.get_executor(), note_room(*backlog, 20s, clock, waiting));
    io.poll();
    EXPECT_FALSE(waiting);
    first = {};
    io.poll();
    EXPECT_EQ(waiting, true);
    EXPECT_EQ(backlog->pending(), 1u);
    EXPECT_EQ(clock.pending(), 0u) << "the woken waiter left its patience behind";

    // Moving an entry counts it once; a null backlog counts nothing.
    WorkBacklog::Entry moved = std::move(second);
    EXPECT_EQ(backlog->pending(), 1u);
    moved = {};
    EXPECT_EQ(backlog->pending(), 0u);
    auto nothing = WorkBacklog::enter(nullptr);
}

TEST(WorkBacklog, TryEnterAdmitsUpToItsLimitAndAgainAfterARelease)
{
    auto backlog = std::make_shared<WorkBacklog>(2);
    auto first = WorkBacklog::try_enter(backlog);
    auto second = WorkBacklog::try_enter(backlog);
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_FALSE(WorkBacklog::try_enter(backlog));
    EXPECT_EQ(backlog->pending(), 2u);
    first.reset();
    auto third = WorkBacklog::try_enter(backlog);
    EXPECT_TRUE(third);
    second.reset();
    third.reset();
    EXPECT_EQ(backlog->pending(), 0u);
    EXPECT_TRUE(WorkBacklog::try_enter(backlog));
}

TEST(Runtime, StopFinishesWhatIsQueuedThenJoins)
{
    Runtime rt(2);
    std::atomic<int> ran{0};
    for (int i = 0; i < 200; ++i)
        asio::post(rt.executor(), [&] {
            std::this_thread::sleep_for(1ms);
            ++ran;
        });
    rt.stop();
    EXPECT_EQ(ran.load(), 200);
}

TEST(Runtime, StopGivesUpOnWorkThatNeverEnds)
{
    Runtime rt(2);
    spawn(rt.executor(), sleep_for(1h));
    const auto start = std::chrono::steady_clock::now();
    rt.stop(100ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    rt.stop();  // idempotent
}
