// A fetched HLS playlist: master or media, its variants and their labels,
// on-demand or live, and each URI line resolved against the playlist's URL
// as a browser would.
//
// Input: the first line is the playlist's URL, the rest its text (lossy
// UTF-8, as the fetch hands it over).
#include <boost/url/parse.hpp>

#include <set>
#include <string>

#include "base/text.h"
#include "fuzz_support.h"
#include "stream_analyzer/hls_playlist.h"
#include "stream_analyzer/playlist_lines.h"
#include "urls/resolve.h"

namespace {

using mirava::fuzz::check;

constexpr std::size_t MAX_RESOLVED_LINES = 32;

void check_resolved(std::string_view base, std::string_view line)
{
    const auto url = mirava::urls::resolve_reference(base, line);
    if (!url)
        return;
    check(boost::urls::parse_uri(*url).has_value(), "a resolved URL is an absolute URI");
    // A resolved URL is in its final form: resolving it again, against any
    // base, changes nothing.
    const auto again = mirava::urls::resolve_reference("http://other.example/", *url);
    check(again && *again == *url, "resolving is idempotent");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input = mirava::lossy_utf8(mirava::fuzz::bytes_of(data, size));
    const auto newline = input.find('\n');
    const std::string_view base = std::string_view(input).substr(0, newline);
    const std::string_view text = newline == std::string::npos ? std::string_view() : std::string_view(input).substr(newline + 1);

    (void)mirava::stream_analyzer::is_master_playlist(text);
    (void)mirava::stream_analyzer::first_variant_url(text, base);
    (void)mirava::stream_analyzer::classify_media_playlist(text);
    std::set<std::string> urls;
    for (const auto& variant : mirava::stream_analyzer::parse_master_playlist(text, base)) {
        check(!variant.label.empty(), "every variant has a label");
        check(urls.insert(variant.url).second, "variants are listed once");
    }
    std::size_t resolved = 0;
    for (auto line : mirava::stream_analyzer::trimmed_lines(text)) {
        if (line.empty() || line.front() == '#')
            continue;
        if (++resolved > MAX_RESOLVED_LINES)
            break;
        check_resolved(base, line);
    }
    return 0;
}
