#pragma once
// Select over two or three branches: the first branch to finish wins and the
// others are cancelled. `co_await select(a, b)` returns a std::variant whose
// index names the winner.
//
// The branches run one at a time, on the caller's strand or, when the caller
// runs straight on a pool of threads, on a strand of their own: the winner
// cancels the others from its own step, and a cancel that met a branch in
// the middle of a step on another thread could be lost, leaving the select
// waiting on a branch that nobody ends. A cancellation of the caller then
// reaches the branches on that strand too.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <optional>

#include "runtime/run_on.h"
#include "runtime/task.h"

namespace mirava::runtime {

namespace detail {

namespace operators = asio::experimental::awaitable_operators;

inline bool runs_on_a_strand(const asio::any_io_executor& executor)
{
    return executor.target<asio::strand<asio::any_io_executor>>() != nullptr ||
           executor.target<asio::strand<asio::io_context::executor_type>>() != nullptr;
}

template <class T>
asio::awaitable<T> run_serialised(asio::awaitable<T> raced)
{
    auto executor = co_await asio::this_coro::executor;
    if (runs_on_a_strand(executor))
        co_return co_await std::move(raced);
    auto strand = asio::make_strand(executor);
    co_return co_await run_on(strand, std::move(raced));
}

}  // namespace detail

template <class A, class B>
auto select(asio::awaitable<A> a, asio::awaitable<B> b)
{
    using namespace detail::operators;
    return detail::run_serialised(std::move(a) || std::move(b));
}

template <class A, class B, class C>
auto select(asio::awaitable<A> a, asio::awaitable<B> b, asio::awaitable<C> c)
{
    using namespace detail::operators;
    return detail::run_serialised(std::move(a) || std::move(b) || std::move(c));
}

// A branch that finishes after the given time: `select(fetch(url), deadline(5s))`.
inline asio::awaitable<void> deadline(std::chrono::steady_clock::duration duration)
{
    co_await sleep_for(duration);
}

}  // namespace mirava::runtime
