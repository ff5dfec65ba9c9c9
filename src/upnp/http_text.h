#pragma once
// Text rules shared by the renderer's HTTP server and its SSDP messages:
// the RFC 2822 date they carry and the UTF-8 checks applied to what peers
// send.
#include <chrono>
#include <string>
#include <string_view>

namespace mirava::upnp {

// "Wed, 6 Mar 2024 09:05:01 +0000": English day and month abbreviations,
// the day of the month without a leading zero, always UTC.
std::string rfc2822_utc(std::chrono::system_clock::time_point time);

bool is_valid_utf8(std::string_view bytes);

// A copy in which every invalid sequence is replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// "{message} (os error {code})": the form of every failed socket step.
std::string os_error_text(int code);

}  // namespace mirava::upnp
