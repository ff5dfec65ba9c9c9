#pragma once
// The connections a server has open from each peer address, counted so
// that no peer takes more than its share (ServerPolicy::max_per_address).
// Safe from any thread: connections end on any of the runtime's.
#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <map>
#include <mutex>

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

}  // namespace mirava::loopback_http
