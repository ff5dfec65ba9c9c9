#pragma once
// The RFC 2822 date that the renderer's HTTP replies and SSDP messages
// carry.
#include <chrono>
#include <string>
#include <string_view>

namespace mirava::upnp {

// "Wed, 6 Mar 2024 09:05:01 +0000": English day and month abbreviations,
// the day of the month without a leading zero, always UTC.
std::string rfc2822_utc(std::chrono::system_clock::time_point time);

}  // namespace mirava::upnp
