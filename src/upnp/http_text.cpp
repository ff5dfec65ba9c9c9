/*
 * Builds the date text from UTC fields and fixed English name tables, so neither the process
 * locale nor its time zone affects it.
 */
#include "upnp/http_text.h"

#include <fmt/format.h>

#include <array>
#include <ctime>

namespace mirava::upnp {

std::string rfc2822_utc(std::chrono::system_clock::time_point time)
{
    static constexpr std::array<const char*, 7> DAYS{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> MONTHS{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm tm{};
    // tm_year counts from 1900, so 124 prints as 2024; tm_mon and tm_wday start at 0 and index the
    // tables directly.
    gmtime_r(&seconds, &tm);
    return fmt::format("{}, {} {} {} {:02}:{:02}:{:02} +0000", DAYS[tm.tm_wday], tm.tm_mday, MONTHS[tm.tm_mon],
                       tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace mirava::upnp
