#pragma once
// The last line a memory log holds, or "" when it holds none.
#include <string>

#include "runtime/diagnostics_log.h"

namespace mirava::testing {

inline std::string last_line(const runtime::DiagnosticsLog& log)
{
    auto lines = log.lines();
    return lines.empty() ? std::string() : lines.back();
}

}  // namespace mirava::testing
