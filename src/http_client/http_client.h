#pragma once
// The program's one asynchronous HTTP client, on libcurl's multi interface
// driven by the Asio runtime: no thread is held per request.
//
// A `Client` is cheap: it only keeps its options. Every call takes a reset
// curl handle from a small process-wide pool and gives it back at the end;
// each transfer forbids connection reuse and DNS and TLS-session caching,
// and no cookie is ever kept, so nothing (connections, cookies, DNS answers,
// TLS sessions) passes from one call to the next.
//
//   http_client::Client client(executor, {.total_timeout = 8s, .max_redirects = 5});
//   auto response = co_await client.fetch({.url = url, .headers = {{"Accept", "*/*"}}},
//                                         512 * 1024);
//   if (!response) ...;                 // response.error().message: curl's text
//
// Only http and https are spoken (also after redirects). Redirects are
// followed by the client itself, each a request of its own with the same
// method and headers (less Authorization and Cookie when it leads to
// another origin); a redirect's head ends its request, so a server that
// keeps the connection open after it holds nothing up. The client never
// adds an Accept-Encoding of its own and never decodes a body. Cancelling the
// awaiting coroutine (an `||` with a deadline, a task abort) abandons the
// transfer and closes its connection.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace mirava::http_client {

namespace asio = boost::asio;

struct ClientOptions {
    // The whole request: connecting, sending, the response head and the body.
    std::optional<std::chrono::milliseconds> total_timeout;
    std::optional<std::chrono::milliseconds> connect_timeout;
    // An idle limit: the final response's head must arrive within this time
    // of the request's start, and then every piece of the body within this
    // time of the previous one (or of the reader taking the last piece).
    // Fails with "http.timeout".
    std::optional<std::chrono::milliseconds> read_timeout;
    // Redirects followed; one more fails with "http.too_many_redirects".
    // 0 follows none (a 3xx answer is then the final response).
    int max_redirects = 10;
    // false: neither a configured proxy nor the environment's is used.
    bool use_proxy = true;
    // https peers are verified against the system's root certificates. Tests
    // hand in the certificate file of a CA of their own here; the product
    // never sets it.
    std::optional<std::filesystem::path> extra_ca_file;
    // For URLs a LAN peer sent: neither the request URL nor a redirect may
    // lead to this machine's own services (names_local_host), and no
    // connection is made to an address of this machine
    // (platform::is_this_machine: loopback and the like, and the addresses
    // of its own interfaces) whatever name led there, so a name that
    // resolves to 127.0.0.1 or to the machine's LAN address is refused as
    // well. Such a request fails with "http.local_host" before
    // anything is sent there. No proxy is used then: a proxy would resolve
    // and connect for us.
    bool refuse_local_hosts = false;
};

struct Header {
    std::string name;
    std::string value;
    bool operator==(const Header&) const = default;
};

struct Request {
    std::string method = "GET";  // "HEAD" sends no body request; others as given
    std::string url;
    std::vector<Header> headers;  // sent in this order, after the Host line
};

// The head of the final response (after every redirect followed).
struct ResponseHead {
    long status = 0;
    std::vector<Header> headers;  // as received; values trimmed of blanks
    std::string effective_url;    // where the last redirect led

    // First value of a header (name compared ASCII case-insensitively).
    std::optional<std::string_view> first(std::string_view name) const;
    // The Content-Length the response declares, when it is a plain number
    // (an optional "+" and digits). Any other value counts as no length: the
    // body then runs to the end of the connection (or of its chunks).
    std::optional<std::uint64_t> declared_length() const;
};

struct Response {
    ResponseHead head;
    std::string body;
};

// Error codes: "http.build" (no curl handle), "http.transport" (connection,
// TLS, protocol), "http.timeout", "http.too_many_redirects",
// "http.body_too_large", "http.cancelled", "http.local_host"
// (refuse_local_hosts). Transport and timeout messages are curl's own texts.

// The body of a response, piece by piece, with back-pressure: while the
// reader has not taken what arrived, the transfer stops reading from the
// network. Dropping the stream ends the transfer.
class BodyStream {
public:
    ~BodyStream();
    BodyStream(const BodyStream&) = delete;
    BodyStream& operator=(const BodyStream&) = delete;

    const ResponseHead& head() const { return head_; }
    // The next piece; an empty text at the end of the body. A read whose
    // caller is cancelled ends the stream ("http.cancelled" from then on).
    asio::awaitable<Result<std::string>> read_some();
    // As read_some, into `piece` (emptied first; left empty at the end of
    // the body). Its room is kept for the bytes that come next, so a reader
    // that hands the same buffer in every time costs no allocation per piece.
    // With a `sink`, the bytes that arrive while it waits are first
    // offered to it, where they arrive: a relay sends them on with no wait
    // for the next read. The sink returns how many it took; the rest is the
    // piece this read gives. It is called on the transfer's strand, within
    // this call only, and never with other bytes waiting ahead.
    using Sink = std::function<std::size_t(std::string_view)>;
    asio::awaitable<Status> read_into(std::string& piece, const Sink* sink = nullptr);

    class Transfer;
    BodyStream(std::shared_ptr<Transfer> transfer, ResponseHead head);

private:
    std::shared_ptr<Transfer> transfer_;
    ResponseHead head_;
};

class Client {
public:
    Client(asio::any_io_executor executor, ClientOptions options);

    // Reads the whole body. With a limit, a declared length above it fails
    // before the body is read, and a body that grows past it fails as soon
    // as it does (exactly `max_body_bytes` is accepted).
    asio::awaitable<Result<Response>> fetch(Request request,
                                            std::optional<std::size_t> max_body_bytes = std::nullopt);

    // Ends the transfer as soon as the final response's head has arrived;
    // the body is never read.
    asio::awaitable<Result<ResponseHead>> fetch_head(Request request);

    // Gives the final head and a stream of the body.
    asio::awaitable<Result<std::unique_ptr<BodyStream>>> open(Request request);

private:
    asio::any_io_executor executor_;
    ClientOptions options_;
};

// "404 Not Found"; "599 <unknown status code>" for a code without a
// standard reason phrase.
std::string status_with_reason(long status);

// The URL, read as libcurl reads it (so "127.1", "2130706433" and
// "0x7f.0.0.1" are 127.0.0.1), names this machine: a local host or an
// address of its own interfaces (platform::names_this_machine), or a file
// URL. False for a URL libcurl cannot read.
bool names_local_host(std::string_view url);

}  // namespace mirava::http_client
