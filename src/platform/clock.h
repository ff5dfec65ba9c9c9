#pragma once
// Wall-clock time as the program writes it.
#include <chrono>
#include <string>

namespace mirava::platform {

using SystemTime = std::chrono::system_clock::time_point;

std::string now_rfc3339_utc_record();

// Log timestamps: UTC, exactly three truncated fraction digits and "Z":
// 2026-03-01T08:05:09.042Z.
std::string rfc3339_utc_millis(SystemTime time);

}  // namespace mirava::platform
