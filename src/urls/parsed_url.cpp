/*
 * Reads request parts out of URLs and writes URLs back as text. The functions that take text parse
 * it themselves and return nothing when that fails; the others work on a URL already parsed, and
 * writing one changes the caller's object.
 */
#include "urls/parsed_url.h"

#include <boost/url/parse.hpp>

#include "base/text.h"
#include "urls/dot_segments.h"

namespace mirava::urls {

bool has_rootless_path_after_authority(const boost::urls::url_view_base& url)
{
    return url.has_authority() && !url.encoded_path().empty() && url.encoded_path().front() != '/';
}

std::string request_target(const boost::urls::url_view_base& url)
{
    std::string target = remove_dot_segments(url.encoded_path());
    if (target.empty())
        target = "/";
    if (url.has_query()) {
        target += '?';
        target += url.encoded_query();
    }
    return target;
}

std::optional<std::string> http_host(std::string_view url)
{
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || ascii_lower(parsed->scheme()) != "http" || !parsed->has_authority())
        return std::nullopt;
    auto host = ascii_lower(parsed->encoded_host());
    if (host.empty())
        return std::nullopt;
    return host;
}

std::optional<std::string> written_port(std::string_view url)
{
    auto parsed = boost::urls::parse_uri(url);
    // A bare colon after the host still counts as a port for has_port(), so its text is tested as
    // well.
    if (!parsed || !parsed->has_port() || parsed->port().empty())
        return std::nullopt;
    return std::string(parsed->port());
}

std::string write_http_url(boost::urls::url& url, EmptyPath empty_path)
{
    url.normalize_scheme();
    const bool http = url.scheme() == "http";
    if (url.has_authority() && (http || url.scheme() == "https")) {
        // The port is compared as text: "0080" is not taken for the default and stays.
        if (url.has_port() && url.port() == (http ? "80" : "443"))
            url.remove_port();
        // In this mode the path is no longer empty afterwards, so the next branch is skipped.
        if (url.encoded_path().empty() && empty_path == EmptyPath::dot_slash)
            url.set_path("/");
        if (url.encoded_path().empty()) {
            // Put together as text: set_path("/") would write "/./".
            std::string text(url.buffer());
            text.insert(url.encoded_origin().size(), "/");
            if (auto parsed = boost::urls::parse_uri(text))
                url = *parsed;
        }
    }
    return std::string(url.buffer());
}

}  // namespace mirava::urls
