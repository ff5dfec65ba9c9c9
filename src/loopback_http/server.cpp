#include "loopback_http/server.h"

// g++ 12 reports a false mismatched new/delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

#include "loopback_http/connection_limits.h"
#include "runtime/accept_loop.h"
#include "runtime/oneshot.h"
#include "runtime/select.h"

namespace mirava::loopback_http {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// One of a peer address's connections, given back when the connection
// task ends; empty when the server counts no addresses.
class AddressSlot {
public:
    AddressSlot() = default;
    AddressSlot(std::shared_ptr<PerAddressLimit> limit, asio::ip::address address)
        : limit_(std::move(limit)), address_(std::move(address))
    {
    }
    AddressSlot(AddressSlot&& other) noexcept : limit_(std::move(other.limit_)), address_(other.address_) {}
    AddressSlot& operator=(AddressSlot&&) = delete;
    ~AddressSlot()
    {
        if (limit_)
            limit_->release(address_);
    }

private:
    std::shared_ptr<PerAddressLimit> limit_;
    asio::ip::address address_;
};

asio::awaitable<void> hold_slots(runtime::ConnectionSlot slot, AddressSlot address_slot, asio::awaitable<void> work)
{
    (void)slot;  // both given back when the connection ends
    (void)address_slot;
    co_await std::move(work);
}

// A connection's place among those that wait for their first byte, left
// when its wait ends or its task is dropped (even unstarted).
class IdlePlace {
public:
    IdlePlace(std::shared_ptr<IdleConnections> idle, std::uint64_t id) : idle_(std::move(idle)), id_(id) {}
    IdlePlace(IdlePlace&& other) noexcept : idle_(std::move(other.idle_)), id_(other.id_) {}
    IdlePlace& operator=(IdlePlace&&) = delete;
    ~IdlePlace() { leave(); }

    // False when the connection was told to give way first.
    bool leave() { return idle_ && std::exchange(idle_, nullptr)->remove(id_); }

private:
    std::shared_ptr<IdleConnections> idle_;
    std::uint64_t id_;
};

asio::awaitable<void> readable(tcp::socket& socket)
{
    co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> told(runtime::OneshotReceiver<bool> give_way) { co_await give_way.recv(); }

// The handler runs once the peer's first byte (or its close) is there; a
// connection that gives way, or waits past the limit, ends without it.
asio::awaitable<void> after_first_byte(IdlePlace place, runtime::OneshotReceiver<bool> give_way,
                                       ServerPolicy::IdleGiveWay rule, runtime::Clock* clock, tcp::socket socket,
                                       tcp::endpoint peer, ConnectionHandler handler)
{
    // (Each branch is a named local first: g++ 12 destroys a coroutine's
    // by-value argument twice when the call stands inside a co_await.)
    auto first_byte = readable(socket);
    auto given_way = told(std::move(give_way));
    auto timed_out = clock->sleep_for(rule.first_byte_timeout);
    auto waited = co_await runtime::select(std::move(first_byte), std::move(given_way), std::move(timed_out));
    const bool kept = place.leave();
    if (waited.index() != 0 || !kept)
        co_return;
    auto work = handler(std::move(socket), peer);
    co_await std::move(work);
}

}  // namespace

asio::awaitable<boost::system::error_code> serve(tcp::acceptor& listener, ServerPolicy policy, ConnectionTasks tasks,
                                                 ConnectionHandler handler)
{
    const auto per_address =
        policy.max_per_address ? std::make_shared<PerAddressLimit>(policy.max_per_address) : nullptr;
    const auto idle = policy.idle_give_way ? std::make_shared<IdleConnections>() : nullptr;
    // A connection is added as it is accepted, in the loop: from the moment
    // it holds a slot, it can be asked to give way.
    auto work_for = [&](runtime::AcceptedConnection& accepted) {
        if (!idle)
            return handler(std::move(accepted.socket), accepted.peer);
        auto [sender, receiver] = runtime::make_oneshot<bool>(tasks.executor);
        IdlePlace place(idle, idle->add(policy.clock->now(), std::move(sender)));
        return after_first_byte(std::move(place), std::move(receiver), *policy.idle_give_way, policy.clock,
                                std::move(accepted.socket), accepted.peer, handler);
    };
    auto on_accepted = [&](runtime::AcceptedConnection accepted) {
        const auto address = accepted.peer.address();
        if (per_address && !per_address->try_acquire(address))
            return;  // the socket closes here, and the slot is given back
        AddressSlot address_slot = per_address ? AddressSlot(per_address, address) : AddressSlot();
        auto work = work_for(accepted);
        tasks.group->spawn(tasks.executor,
                           hold_slots(std::move(accepted.slot), std::move(address_slot), std::move(work)), tasks.name);
    };
    runtime::AcceptLimits limits{
        .max_connections = policy.max_connections, .close_when_full = policy.close_when_full, .clock = policy.clock};
    if (idle)
        limits.make_room = [idle, clock = policy.clock, after = policy.idle_give_way->give_way_after] {
            return idle->give_way(clock->now(), after);
        };
    auto accepting = runtime::run_accept_loop(listener, std::move(limits), std::move(on_accepted));
    co_return co_await std::move(accepting);
}

asio::awaitable<boost::system::error_code> serve_until(asio::awaitable<void> stop, tcp::acceptor& listener,
                                                       ServerPolicy policy, ConnectionTasks tasks,
                                                       ConnectionHandler handler)
{
    // g++ 12 destroys a coroutine's by-value argument twice when the call
    // stands inside a co_await expression: the loop is a named local first.
    auto serving = serve(listener, policy, std::move(tasks), std::move(handler));
    auto ended = co_await runtime::select(std::move(stop), std::move(serving));
    co_return ended.index() == 1 ? std::get<1>(ended) : boost::system::error_code{};
}

}  // namespace mirava::loopback_http
