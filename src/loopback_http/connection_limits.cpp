#include "loopback_http/connection_limits.h"

namespace mirava::loopback_http {

bool PerAddressLimit::try_acquire(const boost::asio::ip::address& address)
{
    std::lock_guard lock(mutex_);
    auto& count = open_[address];
    if (count >= limit_) {
        if (count == 0)
            open_.erase(address);  // a limit of 0 admits nobody and keeps nothing
        return false;
    }
    ++count;
    return true;
}

void PerAddressLimit::release(const boost::asio::ip::address& address)
{
    std::lock_guard lock(mutex_);
    const auto it = open_.find(address);
    if (it == open_.end())
        return;
    if (--it->second == 0)
        open_.erase(it);
}

std::size_t PerAddressLimit::open(const boost::asio::ip::address& address) const
{
    std::lock_guard lock(mutex_);
    const auto it = open_.find(address);
    return it == open_.end() ? 0 : it->second;
}

std::size_t PerAddressLimit::addresses() const
{
    std::lock_guard lock(mutex_);
    return open_.size();
}

}  // namespace mirava::loopback_http
