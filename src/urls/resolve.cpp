#include "urls/resolve.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/text.h"
#include "urls/dot_segments.h"
#include "urls/parsed_url.h"

namespace mirava::urls {
namespace {

// The parts of a URL as written (escapes kept), from which a resolved URL
// is put together.
struct UrlParts {
    std::string scheme;
    std::optional<std::string> authority;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

UrlParts parts_of(const boost::urls::url_view_base& u)
{
    UrlParts p;
    if (u.has_authority())
        p.authority = std::string(u.encoded_authority());
    p.path = std::string(u.encoded_path());
    if (u.has_query())
        p.query = std::string(u.encoded_query());
    if (u.has_fragment())
        p.fragment = std::string(u.encoded_fragment());
    return p;
}

// A relative path joined to the base's folder (RFC 3986's merge).
std::string merge_paths(const UrlParts& base, std::string_view path)
{
    if (base.authority && base.path.empty())
        return "/" + std::string(path);
    const auto slash = base.path.rfind('/');
    return (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) + std::string(path);
}

// Boost.URL's own resolve and path normalization decode "%2F", which names
// another resource: the parts are put together here and only the scheme and
// authority are normalized.
std::optional<std::string> serialize(UrlParts p)
{
    p.path = remove_dot_segments(p.path);
    std::string text = ascii_lower(p.scheme) + ":";
    if (p.authority)
        text += "//" + *p.authority;
    // Without an authority a path that begins "//" (left by removing the
    // dot segments of "/.//x") would be read back as the host "x"; "/."
    // keeps it a path, as a browser writes it.
    else if (p.path.starts_with("//"))
        text += "/.";
    text += p.path;
    if (p.query)
        text += "?" + *p.query;
    if (p.fragment)
        text += "#" + *p.fragment;
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed)
        return std::nullopt;
    boost::urls::url u(*parsed);
    if (u.has_authority())
        u.normalize_authority();
    return write_http_url(u);
}

bool is_scheme_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

// Where the authority of URL text ends ("" when it has none): after
// "scheme://" or a leading "//", up to the path, query or fragment.
std::size_t authority_end(std::string_view text)
{
    std::size_t start = 0;
    if (auto colon = text.find(':'); colon != std::string_view::npos && colon > 0 &&
                                     std::all_of(text.begin(), text.begin() + colon, is_scheme_char))
        start = colon + 1;
    if (text.substr(start, 2) != "//")
        return 0;
    const auto end = text.find_first_of("/?#\\", start + 2);
    return end == std::string_view::npos ? text.size() : end;
}

// Browsers accept URL text that RFC 3986 does not (blanks, non-ASCII,
// stray '%', brackets outside the host, a second '#', backslashes in the
// path); percent-encode such bytes (a backslash becomes a slash) so the
// strict parser takes what a browser would. Escapes already there are kept.
std::string browser_escaped(std::string_view text)
{
    auto is_hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    const std::size_t host_end = authority_end(text);
    std::string out;
    bool in_path = true;  // a backslash is a slash only before the query
    bool in_fragment = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        bool stray_percent = b == '%' && !(i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]));
        bool bracket_outside_host = (b == '[' || b == ']') && i >= host_end;
        bool second_hash = b == '#' && in_fragment;
        if (b == '?' || b == '#')
            in_path = false;
        if (b == '#')
            in_fragment = true;
        if (b == '\\' && in_path)
            out += '/';
        else if (b <= 0x20 || b >= 0x7F || std::string_view("\"<>`{}|^").find(static_cast<char>(b)) != std::string_view::npos ||
                 stray_percent || bracket_outside_host || second_hash)
            out += fmt::format("%{:02X}", b);
        else
            out += static_cast<char>(b);
    }
    return out;
}

}  // namespace

std::optional<std::string> resolve_reference(std::string_view base_text, std::string_view reference_text)
{
    const std::string base = browser_escaped(base_text);
    const std::string reference = browser_escaped(reference_text);
    if (auto absolute = boost::urls::parse_uri(reference)) {
        if (has_rootless_path_after_authority(*absolute))
            return std::nullopt;
        UrlParts target = parts_of(*absolute);
        target.scheme = std::string(absolute->scheme());
        return serialize(std::move(target));
    }
    auto base_url = boost::urls::parse_uri(base);
    if (!base_url || has_rootless_path_after_authority(*base_url))
        return std::nullopt;
    auto ref = boost::urls::parse_relative_ref(reference);
    if (!ref || has_rootless_path_after_authority(*ref))
        return std::nullopt;
    // RFC 3986, 5.2.2; the dot segments go in serialize().
    const UrlParts from = parts_of(*base_url);
    const UrlParts r = parts_of(*ref);
    UrlParts target;
    target.scheme = std::string(base_url->scheme());
    target.fragment = r.fragment;
    if (r.authority) {
        target.authority = r.authority;
        target.path = r.path;
        target.query = r.query;
        return serialize(std::move(target));
    }
    target.authority = from.authority;
    if (r.path.empty()) {
        target.path = from.path;
        target.query = r.query ? r.query : from.query;
    } else {
        target.path = r.path.front() == '/' ? r.path : merge_paths(from, r.path);
        target.query = r.query;
    }
    return serialize(std::move(target));
}

}  // namespace mirava::urls
