#pragma once
// What a server keeps of its open connections to hold each peer to its
// share: how many each peer address has open (ServerPolicy::max_per_address)
// and which still wait for their peer's first byte
// (ServerPolicy::idle_give_way). Safe from any thread: connections end on
// any of the runtime's.
#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include "runtime/clock.h"
#include "runtime/oneshot.h"

namespace mirava::loopback_http {

// At most `limit` open connections from one peer address. An address is
// forgotten with its last connection, so the table holds no more entries
// than there are connections.
class PerAddressLimit {
public:
    explicit PerAddressLimit(std::size_t limit) : limit_(limit) {}
    bool try_acquire(const boost::asio::ip::address& address);
    void release(const boost::asio::ip::address& address);
    std::size_t open(const boost::asio::ip::address& address) const;
    std::size_t addresses() const;

private:
    mutable std::mutex mutex_;
    std::size_t limit_;
    std::map<boost::asio::ip::address, std::size_t> open_;
};

// The connections that wait for their peer's first byte, in the order they
// were accepted, so that a full server can have the one that has waited
// longest give its place to a new connection.
class IdleConnections {
public:
    // A connection accepted at `since` (no earlier than the one added
    // before it); `give_way` is sent when it is to end.
    std::uint64_t add(runtime::Clock::time_point since, runtime::OneshotSender<bool> give_way);
    // Its wait is over (or it ended): false when it was told to give way
    // first.
    bool remove(std::uint64_t id);
    // Tells the connection that has waited longest to give way, if by `now`
    // it has waited `at_least`; true then.
    bool give_way(runtime::Clock::time_point now, runtime::Clock::duration at_least);

private:
    struct Waiting {
        runtime::Clock::time_point since;
        runtime::OneshotSender<bool> give_way;
    };
    std::mutex mutex_;
    std::uint64_t next_id_ = 0;
    std::map<std::uint64_t, Waiting> waiting_;  // the oldest first
};

}  // namespace mirava::loopback_http
