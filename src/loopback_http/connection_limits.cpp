/*
 * Keeps two independent tables, each behind its own mutex: open connections counted per peer
 * address, and connections still waiting for a first byte. Each successful acquire needs exactly
 * one release, and an idle entry leaves its table either by its own removal or by being told to
 * give way.
 */
#include "loopback_http/connection_limits.h"

namespace mirava::loopback_http {

bool PerAddressLimit::try_acquire(const boost::asio::ip::address& address)
{
    std::lock_guard lock(mutex_);
    // The lookup inserts a zero count for a new address. With a limit of 2, the third attempt
    // finds 2 and is refused without raising it.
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

std::uint64_t IdleConnections::add(runtime::Clock::time_point since, runtime::OneshotSender<bool> give_way)
{
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_id_++;
    waiting_.emplace(id, Waiting{since, std::move(give_way)});
    return id;
}

bool IdleConnections::remove(std::uint64_t id)
{
    std::lock_guard lock(mutex_);
    return waiting_.erase(id) == 1;
}

bool IdleConnections::give_way(runtime::Clock::time_point now, runtime::Clock::duration at_least)
{
    // Ids only rise, so the first entry is the oldest; if it has not waited long enough, none has.
    // Erasing it under the same lock makes a later remove return false.
    std::lock_guard lock(mutex_);
    const auto oldest = waiting_.begin();
    if (oldest == waiting_.end() || now - oldest->second.since < at_least)
        return false;
    oldest->second.give_way.send(true);
    waiting_.erase(oldest);
    return true;
}

}  // namespace mirava::loopback_http
