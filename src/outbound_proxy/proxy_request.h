#pragma once
// The rules of the outbound proxy that need no socket: reading a proxy
// request's head, its credentials, the headers passed on in each direction
// and the proxy's own answers.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_client/http_client.h"

namespace mirava::outbound_proxy {

// The most a request head may hold, the empty line included.
inline constexpr std::size_t MAX_REQUEST_HEAD_BYTES = 64 * 1024;

struct ProxyRequest {
    std::string method;                 // as sent (methods are case-sensitive)
    std::string target;                 // an absolute URL, or host:port for CONNECT
    std::vector<http_client::Header> headers;  // in order, values trimmed of blanks
    bool http_1_1 = false;              // the version is exactly HTTP/1.1
};

// A request head read with Beast's parser, from bytes that may come in many
// pieces. A head longer than MAX_REQUEST_HEAD_BYTES is too large; one whose
// request line or fields the parser refuses, or with a folded (obsolete)
// field line, which the parser would join, cannot be read.
class RequestHeadReader {
public:
    enum class Step { need_more, done, too_large, unreadable };

    RequestHeadReader();
    // Parses what `buffer` holds and takes the bytes of the head out of it;
    // what follows the head stays there.
    Step feed(boost::beast::flat_buffer& buffer);
    // Once `feed` gave `done`.
    ProxyRequest request() const;

private:
    boost::beast::http::request_parser<boost::beast::http::empty_body> parser_;
    std::size_t used_ = 0;   // bytes taken so far
    char last_used_ = '\0';  // the last of them
};

// The head up to and including its empty line, read as RequestHeadReader
// reads one; nothing when it cannot be read or is not all of `head`.
std::optional<ProxyRequest> parse_proxy_request(std::string_view head);

// The connection may carry the client's next request after the answer to
// this one: HTTP/1.1, no "close" in Connection or Proxy-Connection, and no
// request body (whose bytes would otherwise be read as the next head).
bool allows_keep_alive(const ProxyRequest& request);

// The value of "Proxy-Authorization" for these credentials (Basic).
std::string basic_credentials(std::string_view user, std::string_view password);

// The request carries exactly `expected` (as basic_credentials gives it) as
// its Proxy-Authorization; the scheme's case is ignored, the comparison takes
// the same time wherever the texts differ.
bool carries_credentials(const ProxyRequest& request, std::string_view expected);

struct Authority {
    std::string host;  // without brackets for IPv6
    std::uint16_t port = 0;
    bool operator==(const Authority&) const = default;
};

// A CONNECT target: "host:port" or "[v6]:port", port 1 to 65535.
std::optional<Authority> parse_authority(std::string_view target);

// The client's headers as they go upstream: without the hop-by-hop ones
// (Connection and what it names, Keep-Alive, Proxy-*, TE, Trailer,
// Transfer-Encoding, Upgrade) and without Content-Length (no request body
// is relayed).
std::vector<http_client::Header> upstream_request_headers(const std::vector<http_client::Header>& client_headers);

// The head the client gets for an upstream answer: the status, the
// upstream's end-to-end headers, its length only when it is a plain number
// (otherwise the body ends with the connection), and "Connection: close", or
// "Connection: keep-alive" when `keep_alive` (the caller keeps it only for
// an answer whose end the client can tell).
std::string relayed_response_head(const http_client::ResponseHead& upstream, bool keep_alive = false);

// A short answer of the proxy's own ("403 Forbidden" and a text body).
std::string proxy_answer(std::string_view status, std::string_view text);

// 407 with the Basic challenge, which makes a client send its credentials.
std::string credentials_challenge();

}  // namespace mirava::outbound_proxy
