// The compact writer of any JSON value.
#include "models/json_value.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "models/json.h"
#include "models/json/shortest_decimal.h"

namespace mirava::models {
namespace {

// The bridge's number form: fixed-point from 1e-4 to below 1e15, elsewhere
// an exponent with its sign and at least two digits.
constexpr json_detail::DecimalLayout BRIDGE_NUMBERS{
    .lowest_fixed = -4, .highest_fixed = 14, .signed_two_digit_exponent = true};

void append_value(std::string& out, const boost::json::value& value);

// Members come out in byte order of their names, so two objects with the same members give the
// same text whatever their insertion order. "Z" sorts before "a".
void append_object(std::string& out, const boost::json::object& object)
{
    // Sorting pointers leaves the const object untouched and copies no member values; they stay
    // valid because nothing changes the object during the call.
    std::vector<const boost::json::key_value_pair*> members;
    members.reserve(object.size());
    for (const auto& member : object)
        members.push_back(&member);
    std::sort(members.begin(), members.end(),
              [](const auto* a, const auto* b) { return a->key() < b->key(); });
    out += '{';
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i)
            out += ',';
        out += json_quote(members[i]->key());
        out += ':';
        append_value(out, members[i]->value());
    }
    out += '}';
}

// Recurses through append_object and its own array case, so stack use grows with the nesting of
// the value.
void append_value(std::string& out, const boost::json::value& value)
{
    switch (value.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += value.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: out += std::to_string(value.get_int64()); break;
    // Both integer kinds are printed as integers, never through double, which would lose digits
    // above 2^53.
    case boost::json::kind::uint64: out += std::to_string(value.get_uint64()); break;
    case boost::json::kind::double_:
        // JSON has no spelling for infinity or NaN, and append_shortest_decimal requires a finite
        // value, so these become null.
        if (std::isfinite(value.get_double()))
            json_detail::append_shortest_decimal(out, value.get_double(), BRIDGE_NUMBERS);
        else
            out += "null";
        break;
    // Strings and member names share json_quote with the record writers, so escapes and the
    // handling of invalid UTF-8 agree.
    case boost::json::kind::string: out += json_quote(value.get_string()); break;
    case boost::json::kind::array: {
        out += '[';
        bool first = true;
        for (const auto& element : value.get_array()) {
            if (!first)
                out += ',';
            first = false;
            append_value(out, element);
        }
        out += ']';
        break;
    }
    case boost::json::kind::object: append_object(out, value.get_object()); break;
    }
}

}  // namespace

std::string write_json_value(const boost::json::value& value)
{
    std::string out;
    append_value(out, value);
    return out;
}

}  // namespace mirava::models
