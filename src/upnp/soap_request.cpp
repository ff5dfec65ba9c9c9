#include "upnp/soap_request.h"

#include <mutex>
#include <unordered_map>

#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "base/text.h"
#include "models/url_rules.h"
#include "upnp/html_entities.h"
#include "upnp/text_helpers.h"
#include "urls/schemes.h"

namespace mirava::upnp {
namespace {

// Tried in this order when a request carries no SOAPACTION header.
constexpr std::array<std::string_view, 19> SOAP_ACTIONS = {
    "SetAVTransportURI", "SetNextAVTransportURI", "Play", "Pause", "Stop", "Seek",
    "GetPositionInfo", "GetTransportInfo", "GetMediaInfo", "GetCurrentTransportActions",
    "GetDeviceCapabilities", "GetTransportSettings", "GetVolume", "SetVolume", "GetMute",
    "SetMute", "GetProtocolInfo", "GetCurrentConnectionIDs", "GetCurrentConnectionInfo",
};

constexpr std::size_t MAX_EMBEDDED_URLS = 6;
constexpr std::string_view LIVE_TITLE_PREFIX = "直播 ";

// The characters with the Unicode White_Space property, for use inside a
// bracket expression (RE2's \s is ASCII only).
constexpr std::string_view WHITE_SPACE_CHARS =
    "\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
    "\\x{205F}\\x{3000}";

// Lower-case host name of the Xiaohongshu content delivery network.
constexpr std::string_view SERVICE_CDN_DOMAIN = "xhscdn.com";
constexpr std::string_view LIVE_KEY_PREFIX = "metadata:dc-uri:";
constexpr std::size_t LIVE_TITLE_CODE_LENGTH = 8;

std::string ws() { return fmt::format("[{}]", WHITE_SPACE_CHARS); }

std::string action_tag_pattern(std::string_view name)
{
    return fmt::format("<[^>]*{}(?:{}|>|/)", RE2::QuoteMeta(re2::StringPiece(name.data(), name.size())), ws());
}

std::string element_pattern(std::string_view local_name)
{
    const std::string n = RE2::QuoteMeta(re2::StringPiece(local_name.data(), local_name.size()));
    return fmt::format("(?is)<(?:[^:<>]+:)?{0}(?:{1}[^>]*)?>(.*?)</(?:[^:<>]+:)?{0}>", n, ws());
}

std::string plain_element_pattern(std::string_view tag)
{
    const std::string n = RE2::QuoteMeta(re2::StringPiece(tag.data(), tag.size()));
    return fmt::format("(?is)<{0}(?:{1}[^>]*)?>(.*?)</{0}>", n, ws());
}

struct TitlePattern {
    std::string_view name;  // what it opens with after its `<`
    std::string_view pattern;
};
constexpr TitlePattern DC_TITLE = {"dc:title", "(?is)<dc:title[^>]*>(.*?)</dc:title>"};
constexpr TitlePattern TITLE = {"title", "(?is)<title[^>]*>(.*?)</title>"};

std::string embedded_url_pattern() { return fmt::format("https?://[^{}<>\"']+", WHITE_SPACE_CHARS); }

// Every pattern here is made from the fixed element and action names of the
// three services, so the set is small and each is compiled once; RE2
// objects may be shared between threads for matching.
const RE2* compile(const std::string& pattern)
{
    static std::mutex mutex;
    static std::unordered_map<std::string, std::unique_ptr<RE2>> cache;
    std::lock_guard lock(mutex);
    auto [it, inserted] = cache.try_emplace(pattern);
    if (inserted) {
        RE2::Options options;
        options.set_log_errors(false);
        it->second = std::make_unique<RE2>(pattern, options);
    }
    return it->second->ok() ? it->second.get() : nullptr;
}

re2::StringPiece piece(std::string_view text) { return re2::StringPiece(text.data(), text.size()); }
std::string_view view(re2::StringPiece p) { return std::string_view(p.data(), p.size()); }

std::optional<std::string_view> first_match(std::string_view text, const std::string& pattern)
{
    auto re = compile("(" + pattern + ")");
    re2::StringPiece match;
    if (!re || !RE2::PartialMatch(piece(text), *re, &match))
        return std::nullopt;
    return view(match);
}

// Where a case-insensitive search for a pattern that opens with `<`, an
// optional prefix (no `<`, `>` or `:` in it but its final `:`) and `name`
// may begin: the last `<` before the first spelling of `name` in any ASCII
// letter case, since no match can open before it. Nothing when the name is
// nowhere, so no match can exist. Under the patterns' case folding two
// ASCII letters also match a character beyond ASCII (k the Kelvin sign, s
// the long s): for a name with either, or with a byte beyond ASCII, the
// whole text is searched.
std::optional<std::size_t> search_start(std::string_view text, std::string_view name)
{
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    const bool plain_ascii = !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
        return static_cast<unsigned char>(c) < 0x80 && lower(c) != 'k' && lower(c) != 's';
    });
    if (!plain_ascii)
        return 0;
    const char first = lower(name.front());
    const char first_upper = first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first;
    // The next byte at or after `from` that can open the name, by memchr in
    // each case; each case's next place is looked for once it is passed.
    const auto next = [&](char c, std::size_t from) {
        const void* found = from < text.size() ? std::memchr(text.data() + from, c, text.size() - from) : nullptr;
        return found ? static_cast<std::size_t>(static_cast<const char*>(found) - text.data()) : text.size();
    };
    std::size_t next_lower = next(first, 0);
    std::size_t next_upper = first_upper == first ? text.size() : next(first_upper, 0);
    for (;;) {
        const std::size_t at = std::min(next_lower, next_upper);
        if (at + name.size() > text.size())
            break;
        if (at == next_lower)
            next_lower = next(first, at + 1);
        else
            next_upper = next(first_upper, at + 1);
        std::size_t k = 1;
        while (k < name.size() && lower(text[at + k]) == lower(name[k]))
            ++k;
        if (k < name.size())
            continue;
        const auto open = text.rfind('<', at);
        return open == std::string_view::npos ? 0 : open;
    }
    return std::nullopt;
}

// capture_first_group of a pattern of the kind search_start serves.
std::optional<std::string> capture_named(std::string_view text, std::string_view name, const std::string& pattern)
{
    const auto start = search_start(text, name);
    if (!start)
        return std::nullopt;
    return capture_first_group(text.substr(*start), pattern);
}

std::string strip_quotes(std::string_view text)
{
    while (!text.empty() && text.front() == '"')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == '"')
        text.remove_suffix(1);
    return std::string(text);
}

// A URL never holds a control character (raw or as a character
// reference): a peer that sends one is forging lines of our log or of a
// later request. A longer URL than any real one would travel in every
// state event.
std::optional<std::string> usable_cast_url(std::string url)
{
    if (has_control_character(url) || url.size() > MAX_CAST_URL_BYTES)
        return std::nullopt;
    return url;
}

std::optional<std::string> title_in_metadata(const std::optional<std::string>& metadata, const TitlePattern& title)
{
    if (!metadata)
        return std::nullopt;
    return capture_named(*metadata, title.name, std::string(title.pattern));
}

std::optional<std::string> uri_in_metadata(const std::optional<std::string>& metadata)
{
    if (!metadata)
        return std::nullopt;
    return capture_element(*metadata, "uri");
}

// The cast URL of the first of the two elements that names one.
std::optional<std::string> bare_uri_of(const std::optional<std::string>& current,
                                       const std::optional<std::string>& next)
{
    for (const auto* value : {&current, &next}) {
        if (!*value)
            continue;
        if (urls::is_http_url(**value))
            return usable_cast_url(**value);
        if (has_control_character(**value))
            return std::nullopt;
        if (auto url = first_match(**value, embedded_url_pattern()))
            return usable_cast_url(decode_html_entities(*url));
    }
    return std::nullopt;
}

std::optional<std::string> metadata_uri_of(const std::optional<std::string>& current_metadata,
                                           const std::optional<std::string>& next_metadata)
{
    auto uri = uri_in_metadata(current_metadata);
    if (!uri)
        uri = uri_in_metadata(next_metadata);
    if (!uri)
        return std::nullopt;
    // capture_element already trims and never yields a blank value.
    return std::string(trim_unicode_whitespace(*uri));
}

}  // namespace

std::optional<std::string> soap_action_name(std::string_view request)
{
    if (auto header = find_header(request, "SOAPACTION")) {
        std::string value = strip_quotes(trim_unicode_whitespace(*header));
        if (auto hash = value.rfind('#'); hash != std::string::npos)
            value = value.substr(hash + 1);
        return strip_quotes(value);
    }
    for (auto name : SOAP_ACTIONS) {
        auto re = compile(action_tag_pattern(name));
        if (re && RE2::PartialMatch(piece(request), *re))
            return std::string(name);
    }
    return std::nullopt;
}

std::optional<std::string> capture_first_group(std::string_view text, const std::string& pattern)
{
    auto re = compile(pattern);
    if (!re || re->NumberOfCapturingGroups() < 1)
        return std::nullopt;
    re2::StringPiece group;
    if (!RE2::PartialMatch(piece(text), *re, &group))
        return std::nullopt;
    const std::string decoded = decode_html_entities(view(group));
    const std::string_view trimmed = trim_unicode_whitespace(decoded);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> capture_element(std::string_view text, std::string_view tag)
{
    if (auto colon = tag.rfind(':'); colon != std::string_view::npos)
        tag = tag.substr(colon + 1);
    return capture_named(text, tag, element_pattern(tag));
}

std::optional<std::string> capture_element_plain(std::string_view text, std::string_view tag)
{
    return capture_first_group(text, plain_element_pattern(tag));
}

std::optional<std::string> extract_bare_uri(std::string_view request)
{
    return extract_bare_uri(UriElements{capture_element(request, "CurrentURI"), capture_element(request, "NextURI")});
}

std::optional<std::string> extract_bare_uri(const UriElements& elements)
{
    return bare_uri_of(elements.current_uri, elements.next_uri);
}

UriElements capture_uri_elements(std::string_view request)
{
    return UriElements{capture_element(request, "CurrentURI"), capture_element(request, "NextURI"),
                       capture_element(request, "CurrentURIMetaData"), capture_element(request, "NextURIMetaData")};
}

std::vector<std::string> find_embedded_urls(std::string_view text)
{
    std::vector<std::string> urls;
    auto re = compile("(" + embedded_url_pattern() + ")");
    re2::StringPiece input = piece(text);
    re2::StringPiece match;
    for (std::size_t n = 0; re && n < MAX_EMBEDDED_URLS && RE2::FindAndConsume(&input, *re, &match); ++n) {
        std::string decoded = decode_html_entities(view(match));
        if (std::find(urls.begin(), urls.end(), decoded) == urls.end())
            urls.push_back(compact_for_log(decoded, 500));
    }
    if (urls.empty())
        urls.emplace_back("<none>");
    return urls;
}

std::string describe_uri_probes(const UriElements& elements, const std::vector<std::string>& embedded_urls)
{
    return fmt::format("flexCurrentUri={} flexNextUri={} embeddedUrls={}", or_none(elements.current_uri, 400),
                       or_none(elements.next_uri, 400), join(embedded_urls, " | "));
}

std::string describe_uri_probes(std::string_view request)
{
    return describe_uri_probes(UriElements{capture_element(request, "CurrentURI"), capture_element(request, "NextURI")},
                               find_embedded_urls(request));
}

std::optional<std::string> metadata_uri(std::string_view request)
{
    return metadata_uri_of(capture_element(request, "CurrentURIMetaData"),
                           capture_element(request, "NextURIMetaData"));
}

namespace {

bool is_service_live_url(std::string_view url)
{
    const std::string lower = ascii_lower(url);
    const bool service = lower.find(SERVICE_CDN_DOMAIN) != std::string::npos ||
                         lower.find("xiaohongshu") != std::string::npos;
    return service && lower.find("/live/") != std::string::npos;
}

}  // namespace

std::optional<std::string> live_dedupe_key(const UriElements& elements, std::string_view url)
{
    if (!is_service_live_url(url))
        return std::nullopt;
    auto uri = metadata_uri_of(elements.current_metadata, elements.next_metadata);
    if (!uri)
        return std::nullopt;
    return fmt::format("{}{}", LIVE_KEY_PREFIX, *uri);
}

std::optional<std::string> live_dedupe_key(std::string_view request, std::string_view url)
{
    return live_dedupe_key(capture_uri_elements(request), url);
}

std::string keep_ascii_alphanumeric(std::string_view text, std::size_t n)
{
    std::string out;
    for (char c : text) {
        if (out.size() == n)
            break;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            out += c;
    }
    return out;
}

std::optional<std::string> extract_title(std::string_view request, const UriElements& elements, std::string_view url)
{
    auto title = capture_named(request, DC_TITLE.name, std::string(DC_TITLE.pattern));
    if (!title)
        title = title_in_metadata(elements.current_metadata, DC_TITLE);
    if (!title)
        title = title_in_metadata(elements.next_metadata, DC_TITLE);
    if (!title)
        title = title_in_metadata(elements.current_metadata, TITLE);
    if (!title)
        title = title_in_metadata(elements.next_metadata, TITLE);
    if (!title)
        title = capture_named(request, TITLE.name, std::string(TITLE.pattern));

    const bool placeholder = !title || *title == "1" || *title == "01";
    if (!placeholder || !is_service_live_url(url))
        return title;
    auto uri = metadata_uri_of(elements.current_metadata, elements.next_metadata);
    if (!uri)
        return title;
    std::string code = keep_ascii_alphanumeric(*uri, LIVE_TITLE_CODE_LENGTH);
    if (code.empty())
        code = first_code_points(*uri, LIVE_TITLE_CODE_LENGTH);
    return fmt::format("{}{}", LIVE_TITLE_PREFIX, code);
}

std::optional<std::string> extract_title(std::string_view request, std::string_view url)
{
    return extract_title(request, capture_uri_elements(request), url);
}

std::string_view request_body(std::string_view request)
{
    if (auto end = request.find("\r\n\r\n"); end != std::string_view::npos)
        return request.substr(end + 4);
    if (auto end = request.find("\n\n"); end != std::string_view::npos)
        return request.substr(end + 2);
    return {};
}

}  // namespace mirava::upnp
