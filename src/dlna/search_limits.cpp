#include "dlna/search_limits.h"

#include <fmt/format.h>

#include <algorithm>

namespace mirava::dlna {

namespace {

// One address gets this many searches answered a second, after a burst of
// up to `SEARCH_BURST` at once (a phone asks for a few targets together).
constexpr double SEARCHES_PER_SECOND = 10;
constexpr std::chrono::seconds SEARCH_DROP_LOG_INTERVAL{1};

}  // namespace

bool SearchRateLimiter::take(Bucket& bucket, Clock::time_point now)
{
    const std::chrono::duration<double> idle = now - bucket.last;
    bucket.tokens = std::min(SEARCH_BURST, bucket.tokens + std::max(0.0, idle.count()) * SEARCHES_PER_SECOND);
    bucket.last = std::max(bucket.last, now);
    if (bucket.tokens < 1)
        return false;
    bucket.tokens -= 1;
    return true;
}

// A sender whose bucket has filled up again is no different from one never
// seen, so its entry can go.
void SearchRateLimiter::forget_idle_senders(Clock::time_point now)
{
    const auto refill = std::chrono::duration<double>(SEARCH_BURST / SEARCHES_PER_SECOND);
    std::erase_if(buckets_, [&](const auto& entry) { return now - entry.second.last >= refill; });
    last_sweep_ = now;
}

bool SearchRateLimiter::admit(boost::asio::ip::address_v4 sender, Clock::time_point now)
{
    const auto key = sender.to_uint();
    if (auto found = buckets_.find(key); found != buckets_.end())
        return take(found->second, now);
    if (buckets_.size() >= MAX_TRACKED_SENDERS && (!last_sweep_ || now - *last_sweep_ >= std::chrono::seconds(1)))
        forget_idle_senders(now);
    if (buckets_.size() >= MAX_TRACKED_SENDERS) {
        if (!shared_)
            shared_ = Bucket{SEARCH_BURST, now};
        return take(*shared_, now);
    }
    return take(buckets_.emplace(key, Bucket{SEARCH_BURST, now}).first->second, now);
}

void SearchDropLog::note(const boost::asio::ip::udp::endpoint& sender, std::string_view reason, Clock::time_point now)
{
    ++unlogged_;
    if (last_line_ && now - *last_line_ < SEARCH_DROP_LOG_INTERVAL)
        return;
    log_.append(fmt::format("DLNA SSDP M-SEARCH dropped remote={}:{} reason={} count={}", sender.address().to_string(),
                            sender.port(), reason, unlogged_));
    unlogged_ = 0;
    last_line_ = now;
}

}  // namespace mirava::dlna
