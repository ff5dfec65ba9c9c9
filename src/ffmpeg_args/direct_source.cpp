/*
 * Decides whether a media URL can be fetched straight from a CDN address and collects what that
 * fetch needs. `resolve_direct_source` first checks host and format, then picks a local address,
 * and only then asks the resolvers; any step without a result ends the path with nothing. Each
 * resolver body goes through `parse_dns_json`, and `next_public_ipv4` then draws usable addresses
 * from the parsed list. The resulting `DirectSource` is what `curl_source_args` turns into a
 * command line. The methods are const and only read `config_`, so one lookup leaves nothing behind
 * for the next.
 */
#include "ffmpeg_args/direct_source.h"

#include <boost/asio/this_coro.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "base/text.h"
#include "ffmpeg_args/phone_identity.h"
#include "http_client/http_client.h"
#include "models/json_value.h"
#include "models/url_rules.h"
#include "platform/lan_interfaces.h"
#include "urls/parsed_url.h"

namespace mirava::ffmpeg_args {

namespace {

// The limit holds for each request, not for the whole lookup: two resolvers asked in turn can take
// about 6 seconds.
constexpr auto DOH_TIMEOUT = std::chrono::seconds(3);

bool in_block(address_v4 a, std::uint32_t network, int prefix)
{
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined in C++.
    std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - prefix);
    return (a.to_uint() & mask) == (network & mask);
}

constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d)
{
    // Unsigned operands keep a first octet of 128 or more from shifting into a sign bit. Octets
    // above 255 are not checked and would spill into their neighbour.
    return (a << 24) | (b << 16) | (c << 8) | d;
}

bool is_private(address_v4 a)
{
    return in_block(a, ip(10, 0, 0, 0), 8) || in_block(a, ip(172, 16, 0, 0), 12) ||
           in_block(a, ip(192, 168, 0, 0), 16);
}

bool is_loopback_or_link_local(address_v4 a)
{
    return in_block(a, ip(127, 0, 0, 0), 8) || in_block(a, ip(169, 254, 0, 0), 16);
}

bool is_benchmark_range(address_v4 a) { return in_block(a, ip(198, 18, 0, 0), 15); }


std::optional<address_v4> parse_dotted(std::string_view text)
{
    // With an error code, malformed text becomes an empty result instead of an exception.
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address_v4(std::string(text), ec);
    if (ec)
        return std::nullopt;
    return a;
}

}  // namespace

// Strict as a whole: one malformed entry fails the document, and the good entries before it are
// dropped too.
Result<std::vector<DnsJsonAnswer>> parse_dns_json(std::string_view body)
{
    auto bad = [] { return make_error("dns.bad_json", "The resolver's answer is not a DNS JSON document."); };
    // A document that names a field twice is refused: the document's
    // "Answer" (depth 1) or an answer's "type" or "data" (depth 3).
    bool duplicate = false;
    models::JsonReadWatch watch;
    // The callback only records the repeat; the refusal follows once the read has returned.
    watch.repeated_name = [&](std::size_t depth, std::string_view key) {
        if ((depth == 1 && key == "Answer") || (depth == 3 && (key == "type" || key == "data")))
            duplicate = true;
    };
    auto doc = models::read_json_value(body, watch);
    if (!doc || duplicate || !doc->is_object())
        return bad();
    std::vector<DnsJsonAnswer> answers;
    const auto* list = doc->get_object().if_contains("Answer");
    // A missing or null list is a success with no answers, which is kept apart from a malformed
    // body.
    if (!list || list->is_null())
        return answers;
    if (!list->is_array())
        return bad();
    for (const auto& a : list->get_array()) {
        if (!a.is_object())
            return bad();
        const auto* type = a.get_object().if_contains("type");
        const auto* data = a.get_object().if_contains("data");
        if (!type || !data || !data->is_string())
            return bad();
        // The number may be held as signed or unsigned, so both are accepted when not negative.
        // One held as floating point is refused.
        if (!type->is_uint64() && !(type->is_int64() && type->get_int64() >= 0))
            return bad();
        auto value = type->is_uint64() ? type->get_uint64() : static_cast<std::uint64_t>(type->get_int64());
        // The range is checked before narrowing: 65537 cast to 16 bits would become 1 and pass for
        // an IPv4 record.
        if (value > 0xFFFF)
            return bad();
        answers.push_back({static_cast<std::uint16_t>(value), std::string(data->get_string())});
    }
    return answers;
}

// The caller's span is the cursor. Each answer is removed before it is judged, so repeated calls
// resume after the last result and end when the span is empty.
std::optional<address_v4> next_public_ipv4(std::span<const DnsJsonAnswer>& answers)
{
    while (!answers.empty()) {
        const auto& answer = answers.front();
        answers = answers.subspan(1);
        // Type 1 is the DNS A record. Others, such as the CNAME entries that often come first,
        // carry no IPv4 address.
        if (answer.type != 1)
            continue;
        auto a = parse_dotted(answer.data);
        if (!a || is_loopback_or_link_local(*a) || is_private(*a) || is_benchmark_range(*a) || a->is_unspecified() ||
            *a == address_v4::broadcast())
            continue;
        return a;
    }
    return std::nullopt;
}

std::optional<address_v4> choose_local_ipv4(const std::vector<address_v4>& addresses)
{
    std::optional<address_v4> best;
    auto key = [](address_v4 a) {
        return std::tuple(!is_private(a), !in_block(a, ip(192, 168, 0, 0), 16), a.to_uint());
    };
    for (auto a : addresses) {
        if (is_loopback_or_link_local(a) || a.is_unspecified() || is_benchmark_range(a))
            continue;
        if (!best || key(a) < key(*best))
            best = a;
    }
    return best;
}

std::optional<std::vector<address_v4>> system_ipv4_addresses()
{
    auto interfaces = platform::list_system_interfaces();
    if (!interfaces)
        return std::nullopt;
    std::vector<address_v4> addresses;
    addresses.reserve(interfaces->size());
    for (const auto& i : *interfaces)
        addresses.push_back(i.address);
    return addresses;
}

bool is_direct_cdn_host(std::string_view lowered_host)
{
    // The names may stand anywhere in the host, not just at its end. The search is case-sensitive,
    // so the host must already be in lower case.
    return lowered_host.find(SERVICE_CDN_DOMAIN) != std::string_view::npos ||
           lowered_host.find(SERVICE_NAME_MARKER) != std::string_view::npos;
}

bool is_direct_cdn_url(std::string_view url)
{
    auto host = urls::http_host(url);
    return host && is_direct_cdn_host(*host);
}

std::vector<std::string> curl_source_args(const DirectSource& source)
{
    // The resolve item names the URL's own port, so curl really connects to
    // the resolved address whatever port the URL carries.
    const std::string port = urls::written_port(source.url).value_or("80");
    // The URL keeps its host name, so the Host header stays right while the resolve item pins that
    // host and port to `direct_ip`. A redirect to another host or port is not covered by the item,
    // and curl looks that one up itself.
    return {
        "-L",
        "--silent",
        "--show-error",
        "--fail",
        "--no-buffer",
        "--interface",
        source.local_ip.to_string(),
        "--resolve",
        fmt::format("{}:{}:{}", source.host, port, source.direct_ip.to_string()),
        "-A",
        std::string(MOBILE_USER_AGENT),
        "-H",
        "Accept: */*",
        "-H",
        fmt::format("Accept-Language: {}", PHONE_ACCEPT_LANGUAGE),
        "-H",
        fmt::format("Origin: {}", SERVICE_WEB_ORIGIN),
        "-H",
        fmt::format("Referer: {}/", SERVICE_WEB_ORIGIN),
        source.url,
    };
}

std::vector<std::string> DirectCdnConfig::default_doh_query_templates()
{
    // Doubled braces are fmt's escape: a literal "{}" remains in the template for the host name to
    // fill later.
    return {fmt::format("https://{}/resolve?name={{}}&type=A", PRIMARY_DOH_HOST),
            fmt::format("https://{}/dns-query?name={{}}&type=A", SECONDARY_DOH_HOST)};
}

DirectCdn::DirectCdn(DirectCdnConfig config) : config_(std::move(config)) {}

// Resolvers are asked one after another, and later ones are asked even when an earlier one has
// answered. A failed request or unreadable body only skips that resolver.
boost::asio::awaitable<std::vector<address_v4>> DirectCdn::resolve_ipv4_via_doh(std::string host) const
{
    std::vector<address_v4> found;
    http_client::ClientOptions options;
    options.total_timeout = DOH_TIMEOUT;
    options.use_proxy = false;
    http_client::Client client(co_await boost::asio::this_coro::executor, options);
    // The host goes into a query: percent-encode whatever is not unreserved.
    auto encoded = boost::urls::encode(host, boost::urls::unreserved_chars);
    for (const auto& query_template : config_.doh_query_templates) {
        std::string url = query_template;
        // Only the first "{}" is replaced; a template without one is requested unchanged.
        if (auto at = url.find("{}"); at != std::string::npos)
            url.replace(at, 2, encoded);
        http_client::Request request;
        request.url = std::move(url);
        request.headers.push_back({"Accept", "application/dns-json"});
        // The status is not looked at: an error page with answers still counts.
        auto response = co_await client.fetch(std::move(request));
        if (!response)
            continue;
        auto answers = parse_dns_json(response->body);
        if (!answers)
            continue;
        // `rest` views the storage of `answers`, which must stay alive and unchanged until the
        // loop ends.
        std::span<const DnsJsonAnswer> rest(*answers);
        while (auto a = next_public_ipv4(rest))
            if (std::find(found.begin(), found.end(), *a) == found.end())
                found.push_back(*a);
    }
    co_return found;
}

std::optional<address_v4> DirectCdn::pick_local_ipv4() const
{
    // An empty `std::function` would throw when called, so an unset source counts as having no
    // addresses.
    auto addresses = config_.local_addresses ? config_.local_addresses() : std::nullopt;
    if (!addresses)
        return std::nullopt;
    return choose_local_ipv4(*addresses);
}

boost::asio::awaitable<std::optional<DirectSource>> DirectCdn::resolve_direct_source(std::string url) const
{
    auto host = urls::http_host(url);
    if (!host || !is_direct_cdn_host(*host) || !models::is_flv_url(url))
        co_return std::nullopt;
    // The local address first: a machine without one asks no resolver.
    auto local = pick_local_ipv4();
    if (!local)
        co_return std::nullopt;
    // The host is passed without a move because the result below still needs it.
    auto addresses = co_await resolve_ipv4_via_doh(*host);
    if (addresses.empty())
        co_return std::nullopt;
    // The first address found wins, so the order of the resolver templates is also an order of
    // preference.
    co_return DirectSource{std::move(url), std::move(*host), addresses.front(), *local};
}

}  // namespace mirava::ffmpeg_args
