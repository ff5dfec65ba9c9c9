#pragma once
// Decoding of HTML character references: every named reference of the HTML
// standard and decimal or hexadecimal numeric references.
#include <string>
#include <string_view>

namespace mirava::upnp {

// Replaces well-formed references by the characters they stand for; text
// that is not a known reference is copied unchanged.
std::string decode_html_entities(std::string_view text);

}  // namespace mirava::upnp
