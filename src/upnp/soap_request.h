#pragma once
// Tolerant extractors for the SOAP requests of control points. Phones send
// the XML with or without prefixes and the DIDL-Lite metadata escaped or raw,
// so these are pattern searches, not an XML parser. None of them fails.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirava::upnp {

// A longer cast URL is refused: the URL travels in every state event.
inline constexpr std::size_t MAX_CAST_URL_BYTES = 16 * 1024;

std::optional<std::string> soap_action_name(std::string_view request);
// First capture group of the first match, entity-decoded and trimmed;
// nothing when blank or when the pattern does not compile.
std::optional<std::string> capture_first_group(std::string_view text, const std::string& pattern);
// Element content under any namespace prefix, any letter case.
std::optional<std::string> capture_element(std::string_view text, std::string_view tag);
// Element content with the tag exactly as given (no prefix), any letter case.
std::optional<std::string> capture_element_plain(std::string_view text, std::string_view tag);
// The cast URL of CurrentURI (else NextURI); nothing when the first of them
// that names one holds a control character or is longer than
// MAX_CAST_URL_BYTES.
std::optional<std::string> extract_bare_uri(std::string_view request);
std::vector<std::string> find_embedded_urls(std::string_view text);
std::string describe_uri_probes(std::string_view request);
std::optional<std::string> metadata_uri(std::string_view request);
std::optional<std::string> live_dedupe_key(std::string_view request, std::string_view url);
std::string keep_ascii_alphanumeric(std::string_view text, std::size_t n);
std::optional<std::string> extract_title(std::string_view request, std::string_view url);

// The four elements that the URL, title and key of a cast are read from,
// each captured once (capture_element of the request), for a caller that
// needs several of the answers above: each function below gives what its
// namesake gives for the request the elements came from.
struct UriElements {
    std::optional<std::string> current_uri;
    std::optional<std::string> next_uri;
    std::optional<std::string> current_metadata;
    std::optional<std::string> next_metadata;
};
UriElements capture_uri_elements(std::string_view request);
std::optional<std::string> extract_bare_uri(const UriElements& elements);
// `embedded_urls`: find_embedded_urls of the request.
std::string describe_uri_probes(const UriElements& elements, const std::vector<std::string>& embedded_urls);
std::optional<std::string> live_dedupe_key(const UriElements& elements, std::string_view url);
std::optional<std::string> extract_title(std::string_view request, const UriElements& elements,
                                         std::string_view url);

// The text after the first CR LF CR LF, else after the first LF LF, else "".
std::string_view request_body(std::string_view request);

}  // namespace mirava::upnp
