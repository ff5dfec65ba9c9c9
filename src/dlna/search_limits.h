#pragma once
// The bounds on what SSDP searches can make the renderer send: a share of
// searches per sender address (a token bucket that allows a short burst),
// and one log line a second at most for the searches left unanswered.
// No sockets and no clock of their own: the listener passes in the time of
// its responder's clock.
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "runtime/clock.h"
#include "runtime/diagnostics_log.h"

namespace mirava::dlna {

inline constexpr double SEARCH_BURST = 10;
// Addresses tracked one by one; past this, new addresses share one bucket,
// so that spoofed senders cannot grow the table.
inline constexpr std::size_t MAX_TRACKED_SENDERS = 1024;
// Answers of one responder being sent at once (each takes up to 450 ms).
inline constexpr std::size_t MAX_PENDING_SEARCH_ANSWERS = 64;

class SearchRateLimiter {
public:
    using Clock = runtime::Clock;

    // True when the sender may be answered now; that takes one of its searches.
    bool admit(boost::asio::ip::address_v4 sender, Clock::time_point now);

    std::size_t tracked_senders() const { return buckets_.size(); }

private:
    struct Bucket {
        double tokens = SEARCH_BURST;
        Clock::time_point last;
    };
    static bool take(Bucket& bucket, Clock::time_point now);
    void forget_idle_senders(Clock::time_point now);

    std::unordered_map<std::uint32_t, Bucket> buckets_;
    std::optional<Bucket> shared_;
    std::optional<Clock::time_point> last_sweep_;
};

// "DLNA SSDP M-SEARCH dropped remote={}:{} reason={} count={}": at once for
// the first drop, then at most once per interval, counting every drop since
// the line before.
class SearchDropLog {
public:
    using Clock = runtime::Clock;

    explicit SearchDropLog(runtime::DiagnosticsLog& log) : log_(log) {}
    void note(const boost::asio::ip::udp::endpoint& sender, std::string_view reason, Clock::time_point now);

private:
    runtime::DiagnosticsLog& log_;
    std::size_t unlogged_ = 0;
    std::optional<Clock::time_point> last_line_;
};

}  // namespace mirava::dlna
