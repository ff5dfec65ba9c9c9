/*
 * Turns a received URL into the input text and options for ffmpeg. `prepare_ffmpeg_input` tries to
 * point a CDN URL at a resolved address and falls back to `plain_input` whenever a condition is
 * not met. Both ways take their options from `ffmpeg_http_input_options`, and only the direct one
 * passes it a host.
 */
#include "ffmpeg_args/ffmpeg_input.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "ffmpeg_args/phone_identity.h"
#include "runtime/diagnostics_log.h"
#include "urls/parsed_url.h"
#include "urls/schemes.h"

namespace mirava::ffmpeg_args {

namespace {


bool is_service_url(std::string_view url)
{
    // Searches the whole URL, path and query included, so it is wider than the host check that
    // picks the direct path.
    auto l = ascii_lower(url);
    return l.find(SERVICE_CDN_MARKER) != std::string::npos || l.find(SERVICE_NAME_MARKER) != std::string::npos;
}

FfmpegInput plain_input(std::string url)
{
    // The options are built before `url` is moved away; the other order would read a moved-from
    // string.
    auto options = ffmpeg_http_input_options(url, std::nullopt);
    return FfmpegInput{std::move(url), std::move(options)};
}

}  // namespace

std::vector<std::string> ffmpeg_http_input_options(std::string_view url, std::optional<std::string_view> host)
{
    if (!urls::is_http_url(url, urls::HttpSchemes::http_and_https, urls::SchemeCase::lower))
        return {};
    std::string headers;
    // Needed when the URL names a bare address, from which the server could not tell which site is
    // meant.
    if (host)
        headers += fmt::format("Host: {}\r\n", *host);
    headers += "Accept: */*\r\n";
    headers += fmt::format("Accept-Language: {}\r\n", PHONE_ACCEPT_LANGUAGE);
    if (is_service_url(url)) {
        headers += fmt::format("Origin: {}\r\n", SERVICE_WEB_ORIGIN);
        headers += fmt::format("Referer: {}/\r\n", SERVICE_WEB_ORIGIN);
    }
    // No "-localaddr": Debian's ffmpeg 5.1 has no such http option and
    // would refuse the whole input.
    return {"-protocol_whitelist",  std::string(FETCH_PROTOCOL_WHITELIST),
            "-rw_timeout",         "15000000", "-reconnect", "1", "-reconnect_streamed", "1",
            "-reconnect_delay_max", "2",        "-user_agent", std::string(MOBILE_USER_AGENT),
            "-headers",             headers};
}

boost::asio::awaitable<FfmpegInput> prepare_ffmpeg_input(const DirectCdn& cdn, std::string url,
                                                         runtime::DiagnosticsLog& log)
{
    auto host = urls::http_host(url);
    if (!host || !is_direct_cdn_host(*host))
        co_return plain_input(std::move(url));
    // `cdn` and `log` are references used across this wait, so both must outlive the coroutine.
    auto addresses = co_await cdn.resolve_ipv4_via_doh(*host);
    if (addresses.empty())
        co_return plain_input(std::move(url));
    // The local address is only a condition and a log entry here; it does not enter the options.
    auto local = cdn.pick_local_ipv4();
    if (!local)
        co_return plain_input(std::move(url));

    boost::urls::url direct(*boost::urls::parse_uri(url));  // http_host parsed it
    // Only the host is replaced, so port, path and query stay as received.
    direct.set_host_ipv4(boost::urls::ipv4_address(addresses.front().to_uint()));
    std::string direct_input = urls::write_http_url(direct);
    log.append(fmt::format("ffmpeg direct {} input source={} direct={} localaddr={}", SERVICE_CDN_MARKER,
                           url_for_log(url), url_for_log(direct_input), local->to_string()));
    // Built from the original URL, since the rewritten one may no longer hold the name that brings
    // in Origin and Referer.
    auto options = ffmpeg_http_input_options(url, *host);
    co_return FfmpegInput{std::move(direct_input), std::move(options)};
}

}  // namespace mirava::ffmpeg_args
