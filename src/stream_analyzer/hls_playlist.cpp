/*
 * Reads HLS playlists line by line, keeping no state between calls. For a master,
 * parse_master_playlist goes from each variant tag to its attributes, then to the next URI line,
 * which it resolves, and labels the result with variant_label. first_variant_url is a shorter walk
 * that settles on the first variant tag alone. classify_media_playlist instead gathers signs over
 * the whole text and decides at the end. Parts that cannot be used are skipped, so a damaged
 * master gives fewer variants, not an error.
 */
#include "stream_analyzer/hls_playlist.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>

#include "stream_analyzer/playlist_lines.h"
#include "base/text.h"
#include "urls/resolve.h"

namespace mirava::stream_analyzer {

namespace {

constexpr std::string_view VARIANT_TAG = "#EXT-X-STREAM-INF";

// Only the line is upper-cased, so the prefix must already be upper case. The match is at the
// start of the line: "#EXT-X-I-FRAME-STREAM-INF" is not taken for a variant tag.
bool has_prefix_upper(std::string_view line, std::string_view prefix)
{
    if (line.size() < prefix.size())
        return false;
    return ascii_upper(line.substr(0, prefix.size())) == prefix;
}

// Cuts at commas outside double quotes; the last piece is kept even empty.
std::vector<std::string> split_attributes(std::string_view text)
{
    std::vector<std::string> items;
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Quotes stay in the piece and are removed by parse_attribute_list.
        // BANDWIDTH=800000,CODECS="avc1,mp4a" gives two pieces, as the second comma is inside
        // quotes. After an unclosed quote the rest is one piece.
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

// Expects a trimmed line. Lines that start with "#" are tags or comments.
bool is_uri_line(std::string_view line) { return !line.empty() && line.front() != '#'; }

}  // namespace

bool is_master_playlist(std::string_view text)
{
    for (auto line : trimmed_lines(text))
        if (has_prefix_upper(line, VARIANT_TAG))
            return true;
    return false;
}

std::optional<std::string> first_variant_url(std::string_view text, std::string_view base)
{
    auto lines = trimmed_lines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!has_prefix_upper(lines[i], VARIANT_TAG))
            continue;
        for (std::size_t j = i + 1; j < lines.size(); ++j)
            if (is_uri_line(lines[j]))
                return urls::resolve_reference(base, lines[j]);
        // With no URI line after the first variant tag there is none after a later one either, so
        // the search can end here.
        return std::nullopt;
    }
    return std::nullopt;
}

AttributeMap parse_attribute_list(const std::vector<std::string>& items)
{
    AttributeMap map;
    for (const auto& item : items) {
        // Cuts at the first "=" only, so a value may contain more of them. A piece without one is
        // dropped.
        auto eq = item.find('=');
        if (eq == std::string::npos)
            continue;
        auto name = ascii_upper(trim_unicode_whitespace(std::string_view(item).substr(0, eq)));
        auto value = trim_unicode_whitespace(std::string_view(item).substr(eq + 1));
        while (!value.empty() && value.front() == '"')
            value.remove_prefix(1);
        while (!value.empty() && value.back() == '"')
            value.remove_suffix(1);
        // When a name is repeated, the last value stays.
        map[name] = std::string(value);
    }
    return map;
}

std::string variant_label(std::optional<std::uint64_t> bandwidth, std::optional<std::uint32_t> height,
                          std::size_t position)
{
    // A height of 0 counts as unknown and falls through to the bandwidth.
    if (height && *height > 0)
        return fmt::format("{}p", *height);
    // Rounds up to whole kilobits: 800000 gives "800 kbps" and 800001 gives "801 kbps".
    if (bandwidth && *bandwidth > 0 && *bandwidth < 1'000'000)
        return fmt::format("{} kbps", (*bandwidth + 999) / 1000);
    if (bandwidth && *bandwidth >= 1'000'000) {
        // printf's fixed-point rounding: to nearest, exact halves to even.
        char text[64];
        std::snprintf(text, sizeof text, "%.1f", static_cast<double>(*bandwidth) / 1'000'000.0);
        std::string value = text;
        // Whole numbers lose their decimal: 2000000 prints as "2.0" and becomes "2 Mbps", while
        // 2500000 stays "2.5 Mbps".
        if (value.ends_with(".0"))
            value.resize(value.size() - 2);
        return value + " Mbps";
    }
    return fmt::format("Quality {}", position);
}

std::vector<models::MediaVariant> parse_master_playlist(std::string_view text, std::string_view base)
{
    std::vector<models::MediaVariant> variants;
    auto lines = trimmed_lines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto line = lines[i];
        if (!has_prefix_upper(line, VARIANT_TAG))
            continue;
        AttributeMap attributes;
        if (auto colon = line.find(':'); colon != std::string_view::npos)
            attributes = parse_attribute_list(split_attributes(line.substr(colon + 1)));

        std::optional<std::uint64_t> bandwidth;
        // The average is consulted only when BANDWIDTH is absent, not when its value cannot be
        // used.
        if (auto it = attributes.find("BANDWIDTH"); it != attributes.end())
            bandwidth = parse_unsigned_decimal<std::uint64_t>(it->second);
        else if (auto avg = attributes.find("AVERAGE-BANDWIDTH"); avg != attributes.end())
            bandwidth = parse_unsigned_decimal<std::uint64_t>(avg->second);

        std::optional<std::uint32_t> width, height;
        if (auto it = attributes.find("RESOLUTION"); it != attributes.end()) {
            std::string_view value = it->second;
            // "1280x720" gives width 1280 and height 720; the separator may be in either case.
            // Without one, both stay empty and the label rests on the bandwidth.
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
        auto url = urls::resolve_reference(base, *uri_line);
        if (!url)
            continue;
        bool duplicate = false;
        // Compared after resolving, so two spellings that resolve to one address count as the
        // same. The earlier variant keeps its place and label.
        for (const auto& v : variants)
            duplicate = duplicate || v.url == *url;
        if (duplicate)
            continue;
        // The position counts the variants kept, not the tags read: if the second of three tags is
        // a duplicate, the third can become "Quality 2".
        auto label = variant_label(bandwidth, height, variants.size() + 1);
        variants.push_back(models::MediaVariant{std::move(label), std::move(*url), bandwidth, width, height});
    }
    return variants;
}

models::StreamKind classify_media_playlist(std::string_view text)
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
            // The second test catches a segment with a query, such as "seg1.ts?token=a", which
            // does not end in the extension.
            for (std::string_view ext : {".ts", ".m4s", ".aac", ".mp4"}) {
                if (lower.ends_with(ext) || lower.find(std::string(ext) + "?") != std::string::npos)
                    live_sign = true;
            }
        }
    }
    // Finished signs are tested first because a finished playlist usually has live signs too:
    // "#EXTINF:" lines followed by "#EXT-X-ENDLIST" set both flags and give vod. Text with no sign
    // at all is unknown.
    if (ended || on_demand)
        return models::StreamKind::vod;
    return live_sign ? models::StreamKind::live : models::StreamKind::unknown;
}

}  // namespace mirava::stream_analyzer
