#pragma once
// The reply record of every UPnP HTTP request, and the XML escaping used by
// the replies that carry state or names.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mirava::upnp {

// text/xml; charset="utf-8" (the charset value in double quotes).
inline constexpr std::string_view XML_CONTENT_TYPE = "text/xml; charset=\"utf-8\"";

struct UpnpResponse {
    std::string content_type;
    std::string body;                        // its length is the Content-Length
    std::vector<std::string> extra_headers;  // whole lines ("Name: value"), no line end
    std::string_view reason;                 // "OK", "Not Found"
    std::uint16_t status = 200;
};

// Text for an XML element: "&" -> "&amp;", "<" -> "&lt;", ">" -> "&gt;"
// (quotes are left alone), and every character XML 1.0 does not allow (C0
// controls other than tab, LF and CR; U+FFFE, U+FFFF; broken UTF-8) -> U+FFFD.
// Every piece of text the renderer puts into XML goes through it.
std::string xml_escape(std::string_view text);

// A name that may follow a namespace prefix in an element name (XML 1.0
// Name without ':', as namespaces require): an echoed action name goes into
// "<u:{name}Response>", so anything else would make the reply unparseable.
bool is_xml_local_name(std::string_view text);

}  // namespace mirava::upnp
