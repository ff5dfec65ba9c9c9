#pragma once
// Wall-clock time as the program writes it.
#include <chrono>
#include <functional>
#include <string>

namespace mirava::platform {

using SystemTime = std::chrono::system_clock::time_point;

// Where session code reads the wall time its messages carry: the program's
// reads the system clock, a test's gives a fixed time it compares bytes with.
using WallClock = std::function<SystemTime()>;
WallClock system_wall_clock();

// Record timestamps: UTC, "+00:00" offset, a fraction only when the
// sub-second part is non-zero (3 digits for whole milliseconds, 6 for whole
// microseconds, else 9): 2026-03-01T12:15:07.123456700+00:00.
std::string rfc3339_utc_record(SystemTime time);

// Log timestamps: UTC, exactly three truncated fraction digits and "Z":
// 2026-03-01T08:05:09.042Z.
std::string rfc3339_utc_millis(SystemTime time);

}  // namespace mirava::platform
