#pragma once
// JSON on the test side: texts that may not be JSON, read without throwing.
#include <boost/json.hpp>

#include <string_view>

namespace mirava::testing {

// The value of `text`, or null when it is not JSON.
inline boost::json::value parse_json(std::string_view text)
{
    boost::system::error_code ec;
    boost::json::parse_options options;
    options.max_depth = 1024;
    auto value = boost::json::parse(text, ec, {}, options);
    return ec ? boost::json::value() : value;
}

}  // namespace mirava::testing
