/*
 * Builds the text of a double in two stages: std::to_chars supplies the shortest digits and their
 * power of ten, then the code places the point itself. The caller's layout picks exponent form or
 * fixed-point, and the text is appended without touching what the string already holds.
 */
#include "models/json/shortest_decimal.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace mirava::models::json_detail {

void append_shortest_decimal(std::string& out, double value, const DecimalLayout& layout)
{
    // The sign bit also catches negative zero, which a test for less than zero would miss;
    // everything below then works on a magnitude.
    if (std::signbit(value)) {
        out += '-';
        value = -value;
    }
    if (value == 0) {
        out += "0.0";
        return;
    }
    // The scientific form has the digits and the power of ten of the first
    // in one shape: d[.ddd]e(+|-)XX, two exponent digits at least.
    char text[32];
    const char* end = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific).ptr;
    const std::string_view scientific(text, static_cast<std::size_t>(end - text));
    const std::size_t e_at = scientific.find('e');
    const std::string_view significand = scientific.substr(0, e_at);
    const std::string_view exponent_text = scientific.substr(e_at + 1);
    int exponent = 0;
    // std::from_chars takes a minus but rejects a plus, so "+16" is read from its second
    // character.
    std::from_chars(exponent_text.data() + (exponent_text.front() == '+'), end, exponent);

    if (exponent < layout.lowest_fixed || exponent > layout.highest_fixed) {
        out += significand;
        if (layout.signed_two_digit_exponent) {
            out += scientific.substr(e_at);
        } else {
            out += 'e';
            out += std::to_string(exponent);
        }
        return;
    }
    std::string digits(significand.substr(0, 1));
    if (significand.size() > 2)
        digits += significand.substr(2);
    if (exponent < 0) {
        out += "0.";
        // 1.5e-3 needs two zeros after the point before its digits "15", giving "0.0015".
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
        return;
    }
    // Exponent 2 means three whole digits: "123456" splits into "123.456", while "12" is padded to
    // "120.0".
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
        out += digits;
        out.append(whole - digits.size(), '0');
        out += ".0";
    } else {
        out += std::string_view(digits).substr(0, whole);
        out += '.';
        out += std::string_view(digits).substr(whole);
    }
}

}  // namespace mirava::models::json_detail
