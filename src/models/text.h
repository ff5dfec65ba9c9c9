#pragma once
// Text helpers over UTF-8.
#include <string>
#include <string_view>

namespace mirava {

// Unicode White_Space (tab, line breaks, NEL, NBSP, the ideographic space…).
bool is_unicode_whitespace(char32_t c);
// Removes leading and trailing Unicode white space.
std::string_view trim_unicode_whitespace(std::string_view text);
bool is_blank(std::string_view text);
// Invalid UTF-8 sequences become U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// Equal when ASCII letters are compared without case.
bool ascii_iequal(std::string_view a, std::string_view b);

}  // namespace mirava
