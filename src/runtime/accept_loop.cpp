#include "runtime/accept_loop.h"

// g++ 12 reports a false mismatched new/delete on Asio's coroutine frames
// (its frames use their own operator new and delete in pairs).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <optional>

#include "platform/sockets.h"

namespace mirava::runtime {

namespace asio = boost::asio;
using asio::ip::tcp;

ConnectionSlot::~ConnectionSlot()
{
    if (slots_)
        slots_->try_receive([](boost::system::error_code) {});
}

AcceptRetry accept_retry_after(int error)
{
    switch (error) {
    case EINTR:
    // A connection reset while queued, and the network errors that Linux
    // hands to accept() for the connection itself (see accept(2)).
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return AcceptRetry::at_once;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
        return AcceptRetry::when_readable;
    default:
        return AcceptRetry::after_pause;
    }
}

namespace {

// One incoming connection; nothing when the accept failed in a way that
// asks for a pause. Under load a connection is usually already queued: the
// accept is tried before any wait.
asio::awaitable<std::optional<platform::AcceptedSocket>> accept_one(tcp::acceptor& acceptor)
{
    for (;;) {
        auto accepted = platform::accept_socket(acceptor);
        if (accepted)
            co_return std::move(*accepted);
        const auto retry = accept_retry_after(accepted.error().value());
        if (retry == AcceptRetry::at_once)
            continue;
        if (retry == AcceptRetry::when_readable) {
            auto [wait_ec] =
                co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
            if (!wait_ec)
                continue;
        }
        co_return std::nullopt;
    }
}

}  // namespace

asio::awaitable<boost::system::error_code> run_accept_loop(tcp::acceptor& acceptor, AcceptLimits limits,
                                                           OnAccepted on_accepted)
{
    // Accepts are tried directly on the descriptor: a blocking one would
    // hold a runtime thread until the next client connects.
    boost::system::error_code nonblocking_error;
    acceptor.non_blocking(true, nonblocking_error);
    if (nonblocking_error)
        co_return nonblocking_error;
    const auto executor = co_await asio::this_coro::executor;
    auto slots = std::make_shared<ConnectionSlotChannel>(acceptor.get_executor(), limits.max_connections);
    for (std::size_t accepts = 0;;) {
        std::optional<ConnectionSlot> slot;
        if (!limits.close_when_full) {
            if (!slots->try_send(boost::system::error_code{}))
                co_await slots->async_send(boost::system::error_code{}, asio::use_awaitable);
            slot.emplace(slots);
        }
        auto accepted = co_await accept_one(acceptor);
        if (!accepted) {
            slot.reset();
            co_await limits.clock->sleep_for(ACCEPT_FAILURE_PAUSE);
            continue;
        }
        // A flood of connections keeps accepts succeeding without a wait:
        // now and then the loop lets its strand run its owner's stop wait.
        if (++accepts % 32 == 0)
            co_await asio::post(executor, asio::use_awaitable);
        if (!slot) {
            if (!slots->try_send(boost::system::error_code{})) {
                if (!limits.make_room || !limits.make_room())
                    continue;  // full: the socket closes here
                co_await slots->async_send(boost::system::error_code{}, asio::use_awaitable);
            }
            slot.emplace(slots);
        }
        on_accepted(AcceptedConnection{std::move(accepted->socket), accepted->peer, std::move(*slot)});
    }
}

}  // namespace mirava::runtime
