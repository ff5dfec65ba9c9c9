/*
 * Turns a system clock time into UTC text in two layouts. Both go through split for the calendar
 * fields and nanoseconds and through date_time for the part up to the seconds, then add their own
 * fraction and offset.
 */
#include "platform/clock.h"

#include <fmt/format.h>

#include <ctime>

namespace mirava::platform {

namespace {

struct Parts {
    std::tm tm{};
    long long nanos = 0;  // 0..999'999'999
};

Parts split(SystemTime time)
{
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(time.time_since_epoch()).count();
    // Division truncates towards zero: -1 ns gives 0 and -1, which the step below turns into
    // second -1 and 999'999'999 ns, or 1969-12-31T23:59:59.999999999.
    long long secs = ns / 1'000'000'000;
    long long frac = ns % 1'000'000'000;
    if (frac < 0) {  // times before 1970 still truncate towards the earlier second
        frac += 1'000'000'000;
        --secs;
    }
    Parts parts;
    std::time_t t = static_cast<std::time_t>(secs);
    gmtime_r(&t, &parts.tm);
    parts.nanos = frac;
    return parts;
}

std::string date_time(const std::tm& tm)
{
    // tm_year counts from 1900 and tm_mon from 0.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string rfc3339_utc_record(SystemTime time)
{
    auto parts = split(time);
    std::string out = date_time(parts.tm);
    // The coarsest unit is tried first, since whole milliseconds are whole microseconds too:
    // 500'000'000 gives ".500" and 123'456'000 gives ".123456".
    if (parts.nanos == 0) {
    } else if (parts.nanos % 1'000'000 == 0) {
        out += fmt::format(".{:03}", parts.nanos / 1'000'000);
    } else if (parts.nanos % 1'000 == 0) {
        out += fmt::format(".{:06}", parts.nanos / 1'000);
    } else {
        out += fmt::format(".{:09}", parts.nanos);
    }
    out += "+00:00";
    return out;
}

std::string rfc3339_utc_millis(SystemTime time)
{
    auto parts = split(time);
    // Integer division cuts off the rest: 42'999'999 ns gives ".042".
    return date_time(parts.tm) + fmt::format(".{:03}Z", parts.nanos / 1'000'000);
}

WallClock system_wall_clock()
{
    return [] { return std::chrono::system_clock::now(); };
}

}  // namespace mirava::platform
