#pragma once
// Runs awaitable work on a strand and hands its result back to the caller,
// which may run anywhere (on a pool of threads, on another strand).
//
// The caller's cancellation reaches the work only as a step posted onto
// the work's strand, holding by shared ownership whatever that step
// touches. co_spawn's own forwarding is not used: it emits from the
// caller's thread and, once the caller has gone on, may touch the state of
// an operation that has already finished.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace mirava::runtime {

namespace asio = boost::asio;

// Coroutines here name what they pass to a co_await rather than build it as
// a temporary in the co_await's expression: g++ 12 may destroy such a
// temporary twice (a lambda holding a shared_ptr, for one).

namespace detail {

// A co_spawned result must have a value also when its work throws.
template <class T>
asio::awaitable<std::optional<T>> held(asio::awaitable<T> work)
{
    co_return co_await std::move(work);
}

// Clears the caller's slot when the work is over, however it ended.
struct SlotRelease {
    asio::cancellation_slot slot;
    ~SlotRelease()
    {
        if (slot.is_connected())
            slot.clear();
    }
};

}  // namespace detail

// Runs `work` on `strand`. A cancellation of the caller posts
// `on_cancel(type)` onto the strand; `on_cancel` must keep alive (or check,
// through a weak_ptr) what it touches, since it may run after the work has
// ended. The work itself is spawned with no cancellation of its own.
template <class Strand, class T, class OnCancel>
asio::awaitable<T> run_on(Strand strand, asio::awaitable<T> work, OnCancel on_cancel)
{
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    detail::SlotRelease release{state.slot()};
    if (release.slot.is_connected()) {
        release.slot.assign([strand, on_cancel](asio::cancellation_type type) {
            asio::post(strand, [on_cancel, type]() mutable { on_cancel(type); });
        });
    }
    auto held_work = detail::held(std::move(work));
    auto result = co_await asio::co_spawn(strand, std::move(held_work),
                                          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    co_return std::move(*result);
}

namespace detail {

// The cancellation of work run on a strand; touched on that strand only.
// A cancel that comes before the work has begun waits for it, and one that
// comes after it has ended is dropped.
struct StrandCancel {
    enum class Phase { before, running, ended };

    asio::cancellation_signal signal;
    asio::cancellation_type pending = asio::cancellation_type::none;
    Phase phase = Phase::before;

    void deliver(asio::cancellation_type type)
    {
        if (phase == Phase::before)
            pending |= type;
        else if (phase == Phase::running)
            signal.emit(type);
    }
};

template <class T>
asio::awaitable<T> entered(std::shared_ptr<StrandCancel> cancel, asio::awaitable<T> work)
{
    // Every type the caller passed on reaches the work, as if the caller
    // awaited it directly.
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
    cancel->phase = StrandCancel::Phase::running;
    if (cancel->pending != asio::cancellation_type::none)
        cancel->signal.emit(std::exchange(cancel->pending, asio::cancellation_type::none));
    co_return co_await std::move(work);
}

// On the strand: runs the work with the shared signal as its cancellation.
template <class Strand, class T>
asio::awaitable<T> under_signal(Strand strand, std::shared_ptr<StrandCancel> cancel, asio::awaitable<T> work)
{
    struct Ended {
        StrandCancel& cancel;
        ~Ended() { cancel.phase = StrandCancel::Phase::ended; }
    } ended{*cancel};
    auto slot = cancel->signal.slot();
    auto held_work = held(entered(cancel, std::move(work)));
    auto result = co_await asio::co_spawn(strand, std::move(held_work), asio::bind_cancellation_slot(slot, asio::use_awaitable));
    co_return std::move(*result);
}

}  // namespace detail

// Runs `work` on `strand`; a cancellation of the caller, of whatever type,
// is emitted to the work on the strand.
template <class Strand, class T>
asio::awaitable<T> run_on(Strand strand, asio::awaitable<T> work)
{
    auto cancel = std::make_shared<detail::StrandCancel>();
    auto deliver = [cancel](asio::cancellation_type type) { cancel->deliver(type); };
    auto run = detail::under_signal(strand, cancel, std::move(work));
    co_return co_await run_on(strand, std::move(run), deliver);
}

}  // namespace mirava::runtime
