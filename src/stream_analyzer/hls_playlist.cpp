#include "stream_analyzer/hls_playlist.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include <cctype>
#include <cstdio>
#include <limits>

#include "stream_analyzer/playlist_lines.h"
#include "models/text.h"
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


// Serialization close to a browser's: lower-case scheme and host, no
// default port, dot segments removed, "/" for an empty http(s) path.
std::string serialize(boost::urls::url u)
{
    u.normalize_scheme();
    if (u.has_authority()) {
        u.normalize_authority();
        auto scheme = u.scheme();
        if (u.has_port() && ((scheme == "http" && u.port() == "80") || (scheme == "https" && u.port() == "443")))
            u.remove_port();
        if (u.path().empty() && (scheme == "http" || scheme == "https"))
            u.set_path("/");
    }
    u.normalize_path();
    return std::string(u.buffer());
}

template <class Unsigned>
std::optional<Unsigned> parse_unsigned(std::string_view s)
{
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    if (s.empty())
        return std::nullopt;
    Unsigned value = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        Unsigned digit = static_cast<Unsigned>(c - '0');
        if (value > (std::numeric_limits<Unsigned>::max() - digit) / 10)
            return std::nullopt;
        value = static_cast<Unsigned>(value * 10 + digit);
    }
    return value;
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

// Browsers accept URL text that RFC 3986 does not (blanks, non-ASCII,
// stray '%', backslashes in the path); percent-encode such bytes (a
// backslash becomes a slash) so the strict parser takes what a browser
// would.
std::string browser_escaped(std::string_view text)
{
    auto is_hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    std::string out;
    bool in_path = true;  // a backslash is a slash only before the query
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        bool stray_percent = b == '%' && !(i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]));
        if (b == '?' || b == '#')
            in_path = false;
        if (b == '\\' && in_path)
            out += '/';
        else if (b <= 0x20 || b >= 0x7F || std::string_view("\"<>`{}|^").find(static_cast<char>(b)) != std::string_view::npos ||
                 stray_percent)
            out += fmt::format("%{:02X}", b);
        else
            out += static_cast<char>(b);
    }
    return out;
}

bool is_uri_line(std::string_view line) { return !line.empty() && line.front() != '#'; }

}  // namespace

std::optional<std::string> resolve_playlist_url(std::string_view base_text, std::string_view reference_text)
{
    const std::string base = browser_escaped(base_text);
    const std::string reference = browser_escaped(reference_text);
    if (auto absolute = boost::urls::parse_uri(reference))
        return serialize(boost::urls::url(*absolute));
    auto base_url = boost::urls::parse_uri(base);
    if (!base_url)
        return std::nullopt;
    auto ref = boost::urls::parse_relative_ref(reference);
    if (!ref)
        return std::nullopt;
    boost::urls::url resolved;
    if (!boost::urls::resolve(*base_url, *ref, resolved))
        return std::nullopt;
    return serialize(std::move(resolved));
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
            bandwidth = parse_unsigned<std::uint64_t>(it->second);
        else if (auto avg = attributes.find("AVERAGE-BANDWIDTH"); avg != attributes.end())
            bandwidth = parse_unsigned<std::uint64_t>(avg->second);

        std::optional<std::uint32_t> width, height;
        if (auto it = attributes.find("RESOLUTION"); it != attributes.end()) {
            std::string_view value = it->second;
            auto x = value.find('x');
            if (x == std::string_view::npos)
                x = value.find('X');
            if (x != std::string_view::npos) {
                width = parse_unsigned<std::uint32_t>(trim_unicode_whitespace(value.substr(0, x)));
                height = parse_unsigned<std::uint32_t>(trim_unicode_whitespace(value.substr(x + 1)));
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
