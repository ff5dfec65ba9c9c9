#pragma once
// Errors are values: every operation that can fail hands back a Result.
#include <boost/system/result.hpp>

#include <stdexcept>
#include <string>
#include <utility>

namespace mirava {

struct Error {
    Error() = default;
    // Two texts, never one: a lone string must convert to a Result's value.
    Error(std::string code_, std::string message_) : code(std::move(code_)), message(std::move(message_)) {}

    std::string code;     // stable, for tests and logs: "settings.write"
    std::string message;  // for people; the text a page or a log shows
};

inline Error make_error(std::string code, std::string message)
{
    return Error{std::move(code), std::move(message)};
}

template <class T>
using Result = boost::system::result<T, Error>;

// A Result without a value of its own.
using Status = boost::system::result<void, Error>;

}  // namespace mirava

namespace mirava {
// Found by argument-dependent lookup when value() is called on a failed
// Result; code should test the result instead.
[[noreturn]] inline void throw_exception_from_error(Error const& e, boost::source_location const&)
{
    throw std::runtime_error(e.code + ": " + e.message);
}
}  // namespace mirava
