#pragma once
// Any JSON value as it crosses the page bridge and the harness: a reader for
// what pages, the harness, the update feed and resolvers send, and the
// compact writer whose bytes the pages get (members in name order, numbers
// in their shortest digits), as opposed to the record writers of models/json.h.
#include <boost/json/value.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace mirava::models {

// What a reader notes for callers whose rules the value cannot show. Depth
// counts the lists and objects around a member: 1 for the members of the
// outermost object.
struct JsonReadWatch {
    // A member name that its object already had; the value keeps the last.
    std::function<void(std::size_t depth, std::string_view name)> repeated_name;
    // A whole number written "-0", which the value holds as plain 0. The
    // name is empty for a list element and for the whole text (depth 0).
    std::function<void(std::size_t depth, std::string_view name)> negative_zero;
};

// One JSON value with optional white space around it. A leading UTF-8
// byte-order mark is skipped, and a NUL byte after the value ends the text
// (what follows it is not read); strings must be UTF-8; numbers are rounded
// correctly, and one past the range of a double is refused (one too small
// reads as 0); lists and objects nest at most MAX_JSON_NESTING deep (see
// models/json.h). The error message is the problem with its line and column.
Result<boost::json::value> read_json_value(std::string_view text, const JsonReadWatch& watch = {});

// Compact text with no white space: object members sorted by the bytes of
// their names, strings with the record writers' escapes (json_quote),
// whole numbers in decimal, doubles in the shortest digits that read back
// as the same value: "1.0", "0.0001", "-0.0", fixed-point from 1e-4 to
// below 1e15, elsewhere "1e+15", "1.5e-07" (non-finite ones as null).
std::string write_json_value(const boost::json::value& value);

}  // namespace mirava::models
