#include "stream_analyzer/hls_playlist.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>

#include "stream_analyzer/playlist_lines.h"
#include "base/text.h"
#include "models/url_rules.h"

namespace mirava {

namespace {

constexpr std::string_view variant_tag = "#EXT-X-STREAM-INF";

bool has_prefix_upper(std::string_view line, std::string_view prefix)
{
    if (line.size() < prefix.size())
        return false;
    return ascii_upper(line.substr(0, prefix.size())) == prefix;
}


// "." and ".." segments, also written with "%2e", as a browser reads them.
bool is_single_dot(std::string_view segment) { return segment == "." || ascii_iequal(segment, "%2e"); }

bool is_double_dot(std::string_view segment)
{
    return segment == ".." || ascii_iequal(segment, ".%2e") || ascii_iequal(segment, "%2e.") ||
           ascii_iequal(segment, "%2e%2e");
}

// Removes dot segments from an absolute path the way a browser does, leaving
// every escape as written: "%2F" stays "%2F" (a decoded slash would name
// another resource).
std::string remove_dot_segments(std::string_view path)
{
    if (path.empty() || path.front() != '/')
        return std::string(path);
    std::vector<std::string_view> kept;
    std::string_view rest = path.substr(1);
    for (;;) {
        const auto slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        const bool last = slash == std::string_view::npos;
        if (is_double_dot(segment)) {
            if (!kept.empty())
                kept.pop_back();
            if (last)
                kept.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last)
                kept.emplace_back();
        } else {
            kept.push_back(segment);
        }
        if (last)
            break;
        rest.remove_prefix(slash + 1);
    }
    return "/" + join(kept, "/");
}

// The parts of a URL as written (escapes kept), from which a resolved URL
// is put together.
struct UrlParts {
    std::string scheme;
    std::optional<std::string> authority;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

template <class View>
UrlParts parts_of(const View& u)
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

// Serialization close to a browser's: lower-case scheme and host, no
// default port, dot segments removed, "/" for an empty http(s) path; every
// escape stays as written. (Boost.URL's own resolve and path normalization
// decode "%2F", which names another resource.)
std::optional<std::string> serialize(UrlParts p)
{
    p.path = remove_dot_segments(p.path);
    const std::string scheme = ascii_lower(p.scheme);
    if (p.authority && p.path.empty() && (scheme == "http" || scheme == "https"))
        p.path = "/";
    std::string text = scheme + ":";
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
    u.normalize_scheme();
    if (u.has_authority()) {
        u.normalize_authority();
        if (u.has_port() && ((scheme == "http" && u.port() == "80") || (scheme == "https" && u.port() == "443")))
            u.remove_port();
    }
    return std::string(u.buffer());
}

// Cuts at commas outside double quotes; the last piece is kept even empty.
std::vector<std::string> split_attributes(std::string_view text)
{
    std::vector<std::string> items;
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"')
            quoted = !quoted;
        else if (text[i] == ',' && !quoted) {
            items.emplace_back(trim_unicode_whitespace(text.substr(start, i - start)));
            start = i + 1;
        }
    }
    items.emplace_back(trim_unicode_whitespace(text.substr(start)));
    return items;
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

bool is_uri_line(std::string_view line) { return !line.empty() && line.front() != '#'; }

// Boost.URL 1.81 reads "http://h:80x/p" as port 80 and the path "x/p", and
// "http://:d" as the path "d". RFC 3986 allows no such path after an
// authority, and a browser refuses the port; put together again, the text
// would name another port ("http://:" and "8" make "http://:8").
template <class View>
bool has_rootless_path_after_authority(const View& u)
{
    return u.has_authority() && !u.encoded_path().empty() && u.encoded_path().front() != '/';
}

}  // namespace

std::optional<std::string> resolve_playlist_url(std::string_view base_text, std::string_view reference_text)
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

bool is_master_playlist(std::string_view text)
{
    for (auto line : trimmed_lines(text))
        if (has_prefix_upper(line, variant_tag))
            return true;
    return false;
}

std::optional<std::string> first_variant_url(std::string_view text, std::string_view base)
{
    auto lines = trimmed_lines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!has_prefix_upper(lines[i], variant_tag))
            continue;
        for (std::size_t j = i + 1; j < lines.size(); ++j)
            if (is_uri_line(lines[j]))
                return resolve_playlist_url(base, lines[j]);
        return std::nullopt;
    }
    return std::nullopt;
}

AttributeMap parse_attribute_list(const std::vector<std::string>& items)
{
    AttributeMap map;
    for (const auto& item : items) {
        auto eq = item.find('=');
        if (eq == std::string::npos)
            continue;
        auto name = ascii_upper(trim_unicode_whitespace(std::string_view(item).substr(0, eq)));
        auto value = trim_unicode_whitespace(std::string_view(item).substr(eq + 1));
        while (!value.empty() && value.front() == '"')
            value.remove_prefix(1);
        while (!value.empty() && value.back() == '"')
            value.remove_suffix(1);
        map[name] = std::string(value);
    }
    return map;
}

std::string variant_label(std::optional<std::uint64_t> bandwidth, std::optional<std::uint32_t> height,
                          std::size_t position)
{
    if (height && *height > 0)
        return fmt::format("{}p", *height);
    if (bandwidth && *bandwidth > 0 && *bandwidth < 1'000'000)
        return fmt::format("{} kbps", (*bandwidth + 999) / 1000);
    if (bandwidth && *bandwidth >= 1'000'000) {
        // printf's fixed-point rounding: to nearest, exact halves to even.
        char text[64];
        std::snprintf(text, sizeof text, "%.1f", static_cast<double>(*bandwidth) / 1'000'000.0);
        std::string value = text;
        if (value.ends_with(".0"))
            value.resize(value.size() - 2);
        return value + " Mbps";
    }
    return fmt::format("Quality {}", position);
}

std::vector<MediaVariant> parse_master_playlist(std::string_view text, std::string_view base)
{
    std::vector<MediaVariant> variants;
    auto lines = trimmed_lines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto line = lines[i];
        if (!has_prefix_upper(line, variant_tag))
            continue;
        AttributeMap attributes;
        if (auto colon = line.find(':'); colon != std::string_view::npos)
            attributes = parse_attribute_list(split_attributes(line.substr(colon + 1)));

        std::optional<std::uint64_t> bandwidth;
        if (auto it = attributes.find("BANDWIDTH"); it != attributes.end())
            bandwidth = parse_unsigned_decimal<std::uint64_t>(it->second);
        else if (auto avg = attributes.find("AVERAGE-BANDWIDTH"); avg != attributes.end())
            bandwidth = parse_unsigned_decimal<std::uint64_t>(avg->second);

        std::optional<std::uint32_t> width, height;
        if (auto it = attributes.find("RESOLUTION"); it != attributes.end()) {
            std::string_view value = it->second;
            auto x = value.find('x');
            if (x == std::string_view::npos)
                x = value.find('X');
            if (x != std::string_view::npos) {
                width = parse_unsigned_decimal<std::uint32_t>(trim_unicode_whitespace(value.substr(0, x)));
                height = parse_unsigned_decimal<std::uint32_t>(trim_unicode_whitespace(value.substr(x + 1)));
            }
        }

        std::optional<std::string_view> uri_line;
        for (std::size_t j = i + 1; j < lines.size(); ++j)
            if (is_uri_line(lines[j])) {
                uri_line = lines[j];
                break;
            }
        if (!uri_line)
            continue;
        auto url = resolve_playlist_url(base, *uri_line);
        if (!url)
            continue;
        bool duplicate = false;
        for (const auto& v : variants)
            duplicate = duplicate || v.url == *url;
        if (duplicate)
            continue;
        auto label = variant_label(bandwidth, height, variants.size() + 1);
        variants.push_back(MediaVariant{std::move(label), std::move(*url), bandwidth, width, height});
    }
    return variants;
}

StreamKind classify_media_playlist(std::string_view text)
{
    bool ended = false, on_demand = false, live_sign = false;
    for (auto line : trimmed_lines(text)) {
        if (line.empty())
            continue;
        auto upper = ascii_upper(line);
        if (upper.starts_with("#EXT-X-ENDLIST")) {
            ended = true;
        } else if (upper.starts_with("#EXT-X-MEDIA-SEQUENCE") || upper.starts_with("#EXT-X-TARGETDURATION")) {
            live_sign = true;
        } else if (upper.starts_with("#EXT-X-PLAYLIST-TYPE")) {
            if (upper.find("VOD") != std::string::npos)
                on_demand = true;
            else if (upper.find("EVENT") != std::string::npos)
                live_sign = true;
        } else if (upper.starts_with("#EXTINF:")) {
            live_sign = true;
        } else if (line.front() != '#') {
            auto lower = ascii_lower(line);
            for (std::string_view ext : {".ts", ".m4s", ".aac", ".mp4"}) {
                if (lower.ends_with(ext) || lower.find(std::string(ext) + "?") != std::string::npos)
                    live_sign = true;
            }
        }
    }
    if (ended || on_demand)
        return StreamKind::vod;
    return live_sign ? StreamKind::live : StreamKind::unknown;
}

}  // namespace mirava
