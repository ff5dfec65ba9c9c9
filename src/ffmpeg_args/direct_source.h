#pragma once
// The direct-CDN path: plain-http media of the service's CDN are fetched
// from an IPv4 address of the CDN host found over DNS-over-HTTPS, from a
// chosen local IPv4 address, with the host name kept for the request.
//
// `DirectCdn` carries the two things a test must be able to replace: the
// resolver query URLs and the source of the machine's IPv4 addresses. The
// product uses the defaults; it is stateless and cheap to copy.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace mirava::ffmpeg_args {

using boost::asio::ip::address_v4;

struct DirectSource {
    std::string url;  // as received
    std::string host;  // the URL parser's (lower-case) host
    address_v4 direct_ip;
    address_v4 local_ip;
    bool operator==(const DirectSource&) const = default;
};

struct DnsJsonAnswer {
    std::uint16_t type = 0;
    std::string data;
};

// The "Answer" list of a DNS JSON body (absent or null: empty). Fails when
// the body is not such a document (a second "Answer", an answer without
// "type" or "data", wrong types).
Result<std::vector<DnsJsonAnswer>> parse_dns_json(std::string_view body);

// Advances past answers that are not public IPv4 address records and
// yields the next one that is, or nothing at the end.
std::optional<address_v4> next_public_ipv4(std::span<const DnsJsonAnswer>& answers);

// The preferred local address among `addresses`: private before public,
// 192.168/16 first among private, then by number; loopback, link-local,
// 0.0.0.0 and 198.18/15 are never chosen.
std::optional<address_v4> choose_local_ipv4(const std::vector<address_v4>& addresses);

// Every IPv4 address of the machine's interfaces
// (platform::list_system_interfaces); nothing when they cannot be listed.
std::optional<std::vector<address_v4>> system_ipv4_addresses();

// A plain-http URL whose host (urls::http_host) is the service's CDN.
bool is_direct_cdn_url(std::string_view url);
bool is_direct_cdn_host(std::string_view lowered_host);

// The 20 curl arguments for a direct source (the caller adds its output).
std::vector<std::string> curl_source_args(const DirectSource& source);

struct DirectCdnConfig {
    // Query URLs, asked in this order, "{}" standing for the host name.
    std::vector<std::string> doh_query_templates = default_doh_query_templates();
    std::function<std::optional<std::vector<address_v4>>()> local_addresses = system_ipv4_addresses;
    // Resolvers are never reached through a proxy; tests may point the
    // templates at plain-http loopback fakes.
    static std::vector<std::string> default_doh_query_templates();
};

class DirectCdn {
public:
    explicit DirectCdn(DirectCdnConfig config = {});

    // Public IPv4 addresses from every resolver, first seen first, no
    // duplicates; empty on any failure.
    boost::asio::awaitable<std::vector<address_v4>> resolve_ipv4_via_doh(std::string host) const;
    std::optional<address_v4> pick_local_ipv4() const;
    // Nothing unless `url` is a plain-http FLV URL of the CDN, a local
    // address exists and a resolver gave an address.
    boost::asio::awaitable<std::optional<DirectSource>> resolve_direct_source(std::string url) const;

private:
    DirectCdnConfig config_;
};

}  // namespace mirava::ffmpeg_args
