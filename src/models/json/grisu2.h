#pragma once
// The number form of the value writer (models/json_value.h): Grisu2 digits
// laid out as the page bridge has always sent doubles.
#include <string>

namespace mirava::models::json_detail {

// Appends a finite `value`: "0.0", "-0.0", "1.0", "0.25", "123.456",
// "1e+16", "1.5e-07". Fixed-point for decimal exponents -4 < n <= 15 (n the
// digits before the point), exponent form elsewhere with a sign and at least
// two exponent digits. The digits are Grisu2's: they read back as `value`
// and are the shortest such digits for all but about one double in a
// thousand, where they are one or two digits longer (0.985041 stays
// "0.9850410000000001"): the pages have always been sent exactly these.
void append_grisu2_double(std::string& out, double value);

}  // namespace mirava::models::json_detail
