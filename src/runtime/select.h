#pragma once
// Select over two or three branches: the first branch to finish wins and the
// others are cancelled. `co_await select(a, b)` returns a std::variant whose
// index names the winner.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>

#include "runtime/task.h"

namespace mirava::runtime {

template <class A, class B>
auto select(asio::awaitable<A> a, asio::awaitable<B> b)
{
    using namespace asio::experimental::awaitable_operators;
    return std::move(a) || std::move(b);
}

template <class A, class B, class C>
auto select(asio::awaitable<A> a, asio::awaitable<B> b, asio::awaitable<C> c)
{
    using namespace asio::experimental::awaitable_operators;
    return std::move(a) || std::move(b) || std::move(c);
}

// A branch that finishes after the given time: `select(fetch(url), deadline(5s))`.
inline asio::awaitable<void> deadline(std::chrono::steady_clock::duration duration)
{
    co_await sleep_for(duration);
}

}  // namespace mirava::runtime
