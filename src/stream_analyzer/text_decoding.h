#pragma once
// Text helpers for what servers send: bytes that may not be UTF-8, and
// lines that may carry any Unicode blank at their ends.
#include <string>
#include <string_view>
#include <vector>

namespace mirava {

// UTF-8 with every invalid sequence replaced by U+FFFD (one per maximal
// invalid subpart, as browsers and most decoders do).
std::string decode_utf8_lossy(std::string_view bytes);

// Removes Unicode white space (White_Space property) at both ends of
// valid UTF-8 text.
std::string_view trim_unicode(std::string_view text);

// The text split at "\n", each piece trimmed with trim_unicode; empty
// pieces are kept (callers pass over them).
std::vector<std::string_view> trimmed_lines(std::string_view text);

// a-z to A-Z, every other byte unchanged.
std::string ascii_upper(std::string_view text);

}  // namespace mirava
