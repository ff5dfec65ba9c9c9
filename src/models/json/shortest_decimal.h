#pragma once
// Doubles in the JSON texts: the shortest digits that read back as the
// value (std::to_chars), laid out as each writer has always written them.
#include <string>

namespace mirava::models::json_detail {

struct DecimalLayout {
    // Fixed-point when the power of ten of the first digit is within
    // [lowest_fixed, highest_fixed], exponent form elsewhere.
    int lowest_fixed = 0;
    int highest_fixed = 0;
    // The exponent with its sign and at least two digits ("1e+16",
    // "1.5e-07") rather than only a minus ("1e16", "1.5e-7").
    bool signed_two_digit_exponent = false;
};

// Appends a finite `value`: zero as "0.0" or "-0.0", fixed-point always
// with a digit after the point ("1.0", "0.25", "123.456"), exponent form
// with one digit before the point and none after it when there is only one
// ("1e+16", "1.5e-07").
void append_shortest_decimal(std::string& out, double value, const DecimalLayout& layout);

}  // namespace mirava::models::json_detail
