#include "loopback_http/server.h"

// g++ 12 reports a false mismatched new/delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "loopback_http/connection_limits.h"
#include "runtime/accept_loop.h"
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

}  // namespace

asio::awaitable<boost::system::error_code> serve(tcp::acceptor& listener, ServerPolicy policy, ConnectionTasks tasks,
                                                 ConnectionHandler handler)
{
    const auto per_address =
        policy.max_per_address ? std::make_shared<PerAddressLimit>(policy.max_per_address) : nullptr;
    auto on_accepted = [&](runtime::AcceptedConnection accepted) {
        const auto address = accepted.peer.address();
        if (per_address && !per_address->try_acquire(address))
            return;  // the socket closes here, and the slot is given back
        AddressSlot address_slot = per_address ? AddressSlot(per_address, address) : AddressSlot();
        auto work = handler(std::move(accepted.socket), accepted.peer);
        tasks.group->spawn(tasks.executor,
                           hold_slots(std::move(accepted.slot), std::move(address_slot), std::move(work)), tasks.name);
    };
    co_return co_await runtime::run_accept_loop(
        listener,
        {.max_connections = policy.max_connections, .close_when_full = policy.close_when_full, .clock = policy.clock},
        std::move(on_accepted));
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
