/*
 * Reads a proxy request's head out of a byte buffer, answers questions about the parsed request
 * and builds the header lists and response heads that are sent on. RequestHeadReader is fed until
 * it reports done, and its request() then gives the ProxyRequest that carries_credentials and
 * allows_keep_alive examine. Both directions of header filtering share connection_options and
 * is_hop_by_hop, so a name listed in Connection is dropped the same way for requests and
 * responses. The reader alone keeps state between calls; the other functions compute their result
 * from their arguments.
 */
#include "outbound_proxy/proxy_request.h"

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/text.h"

namespace mirava::outbound_proxy {

namespace {

// The result is a view into the caller's text, valid only as long as that text; a text of blanks
// alone gives an empty view.
std::string_view trim_blanks(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// RFC 9110 token characters.
bool is_token(std::string_view s)
{
    // An empty name has to be refused here, as all_of is true for an empty range.
    if (s.empty())
        return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 32 || u >= 127)
            return false;
        return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
    });
}

bool has_line_break_or_nul(std::string_view s)
{
    // The length 3 is spelled out because a view built from the bare literal would end before its
    // NUL.
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Takes three bytes at a time as one 24-bit number and cuts it into four 6-bit indexes into
// ALPHABET. "a:b" is 0x613A62, which gives the indexes 24, 19, 41, 34 and so "YTpi".
std::string base64(std::string_view bytes)
{
    static constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0})
            out += ALPHABET[(v >> shift) & 63];
    }
    // One or two bytes may be left over; they are shifted to the top of the 24 bits and "=" fills
    // the output up to four characters. A single "a" becomes "YQ==".
    if (i + 1 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Names listed in the Connection headers: hop-by-hop as well.
std::vector<std::string> connection_options(const std::vector<http_client::Header>& headers)
{
    // Lower-cased, because is_hop_by_hop and allows_keep_alive compare them exactly. "Close,
    // ,X-Trace" gives "close" and "x-trace"; the empty item is skipped.
    std::vector<std::string> names;
    for (const auto& h : headers) {
        if (!ascii_iequal(h.name, "Connection"))
            continue;
        std::string_view rest = h.value;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            const auto item = trim_blanks(rest.substr(0, comma));
            if (!item.empty())
                names.push_back(ascii_lower(item));
            // Without a comma the item above was the whole rest, so an empty view ends the loop.
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
    }
    return names;
}

// `listed` must come from connection_options, whose names are already in lower case, as those in
// FIXED are.
bool is_hop_by_hop(std::string_view name, const std::vector<std::string>& listed)
{
    static constexpr std::array<std::string_view, 9> FIXED{"connection", "keep-alive", "proxy-connection",
                                                           "proxy-authorization", "proxy-authenticate", "te",
                                                           "trailer", "transfer-encoding", "upgrade"};
    const std::string lower = ascii_lower(name);
    return std::find(FIXED.begin(), FIXED.end(), lower) != FIXED.end() ||
           std::find(listed.begin(), listed.end(), lower) != listed.end();
}

}  // namespace

RequestHeadReader::RequestHeadReader()
{
    parser_.header_limit(static_cast<std::uint32_t>(MAX_REQUEST_HEAD_BYTES));
    // Parsing stops at the end of the head, so that bytes after it stay in the buffer for the
    // caller.
    parser_.eager(false);
}

RequestHeadReader::Step RequestHeadReader::feed(boost::beast::flat_buffer& buffer)
{
    namespace bh = boost::beast::http;
    // One put may take only part of the buffer, so this goes on until the head is complete, the
    // parser asks for more or an error ends it.
    while (buffer.size() > 0 && !parser_.is_header_done()) {
        boost::system::error_code ec;
        const std::size_t used = parser_.put(buffer.data(), ec);
        const std::string_view taken(static_cast<const char*>(buffer.data().data()), used);
        // A line that starts with a blank continues the one before: the
        // parser would join them.
        for (std::size_t i = 0; i < taken.size(); ++i) {
            // last_used_ carries the final byte over from the previous round or call, so a line
            // feed at the end of one piece and a blank at the start of the next are still seen as
            // a fold. It starts as NUL, so the very first byte never counts as a continuation.
            const char before = i == 0 ? last_used_ : taken[i - 1];
            if (before == '\n' && (taken[i] == ' ' || taken[i] == '\t'))
                return Step::unreadable;
        }
        if (used > 0)
            last_used_ = taken.back();
        used_ += used;
        // `taken` points into the buffer, so it is examined before its bytes are given up.
        buffer.consume(used);
        // Bytes the parser did not take remain in the buffer and are offered again, with the new
        // ones behind them, on the next call.
        if (ec == bh::error::need_more)
            break;
        if (ec == bh::error::header_limit)
            return Step::too_large;
        if (ec)
            return Step::unreadable;
    }
    // The parser's own limit leaves out a few bytes of the head: the
    // allowance is counted here on all of it.
    if (parser_.is_header_done())
        return used_ > MAX_REQUEST_HEAD_BYTES ? Step::too_large : Step::done;
    // Bytes still waiting in the buffer count too. The comparison is >= because an unfinished head
    // needs at least one more byte: at 65536 bytes it can no longer fit, while a finished head of
    // exactly that size is accepted above.
    return used_ + buffer.size() >= MAX_REQUEST_HEAD_BYTES ? Step::too_large : Step::need_more;
}

ProxyRequest RequestHeadReader::request() const
{
    const auto& message = parser_.get();
    ProxyRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    // Beast gives the version as major * 10 + minor, so 11 is HTTP/1.1.
    request.http_1_1 = message.version() == 11;
    // Fields that repeat a name stay separate entries, which carries_credentials needs to notice a
    // second Proxy-Authorization. Names and values are copied, so the result does not depend on
    // the reader's lifetime.
    for (const auto& field : message)
        request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    return request;
}

std::optional<ProxyRequest> parse_proxy_request(std::string_view head)
{
    boost::beast::flat_buffer buffer;
    const auto bytes = boost::asio::buffer_copy(buffer.prepare(head.size()), boost::asio::buffer(head));
    buffer.commit(bytes);
    RequestHeadReader reader;
    // A head that stops short gives need_more and is refused like a malformed one; bytes left in
    // the buffer mean that `head` went on after its empty line.
    if (reader.feed(buffer) != RequestHeadReader::Step::done || buffer.size() != 0)
        return std::nullopt;
    return reader.request();
}

std::string basic_credentials(std::string_view user, std::string_view password)
{
    return "Basic " + base64(std::string(user) + ":" + std::string(password));
}

bool allows_keep_alive(const ProxyRequest& request)
{
    if (!request.http_1_1)
        return false;
    for (const auto& h : request.headers) {
        // The name alone decides: even "Content-Length: 0" ends the reuse of the connection.
        if (ascii_iequal(h.name, "Content-Length") || ascii_iequal(h.name, "Transfer-Encoding"))
            return false;
        if (!ascii_iequal(h.name, "Connection") && !ascii_iequal(h.name, "Proxy-Connection"))
            continue;
        // connection_options reads only fields called Connection, so the value is wrapped under
        // that name to have Proxy-Connection split by the same rules.
        const auto listed = connection_options({{"Connection", h.value}});
        if (std::find(listed.begin(), listed.end(), "close") != listed.end())
            return false;
    }
    return true;
}

bool carries_credentials(const ProxyRequest& request, std::string_view expected)
{
    std::optional<std::string_view> given;
    for (const auto& h : request.headers) {
        if (!ascii_iequal(h.name, "Proxy-Authorization"))
            continue;
        if (given)
            return false;  // two of them: neither counts
        given = h.value;
    }
    // Equal sizes keep (*given)[i] in range below, and at least 6 characters are needed for the
    // "Basic " prefix that is compared apart from the rest.
    if (!given || given->size() != expected.size() || expected.size() < 6)
        return false;
    // "Basic" in any case, then the encoded credentials byte for byte.
    unsigned char differs = ascii_iequal(given->substr(0, 6), expected.substr(0, 6)) ? 0 : 1;
    // XOR gives zero only for equal bytes and OR keeps each bit once set, so a difference at one
    // position cannot be undone by later matches.
    for (std::size_t i = 6; i < expected.size(); ++i)
        differs |= static_cast<unsigned char>((*given)[i] ^ expected[i]);
    return differs == 0;
}

std::optional<Authority> parse_authority(std::string_view target)
{
    std::string_view host;
    std::string_view port;
    if (target.starts_with('[')) {
        const auto close = target.find(']');
        // For "[::1]:443" the bracket closes at index 4, a colon must follow at 5 and the port
        // starts at 6. When nothing follows the bracket, substr gives an empty view and the target
        // is refused.
        if (close == std::string_view::npos || target.substr(close + 1, 1) != ":")
            return std::nullopt;
        host = target.substr(1, close - 1);
        port = target.substr(close + 2);
    } else {
        const auto colon = target.rfind(':');
        if (colon == std::string_view::npos)
            return std::nullopt;
        host = target.substr(0, colon);
        port = target.substr(colon + 1);
        // The split was at the last colon, so another one in the host means an IPv6 address
        // without brackets, as in "::1:443", where host and port cannot be told apart.
        if (host.find(':') != std::string_view::npos)
            return std::nullopt;
    }
    if (host.empty() || port.empty() || port.starts_with('+'))
        return std::nullopt;
    if (std::any_of(host.begin(), host.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u <= 32 || u >= 127 || c == '/' || c == '@' || c == '?' || c == '#';
        }))
        return std::nullopt;
    // Read as 32 bits so that the range is checked before narrowing; 65537 cast straight to 16
    // bits would become port 1.
    const auto number = parse_unsigned_decimal<std::uint32_t>(port);
    if (!number || *number == 0 || *number > 65535)
        return std::nullopt;
    return Authority{std::string(host), static_cast<std::uint16_t>(*number)};
}

std::vector<http_client::Header> upstream_request_headers(const std::vector<http_client::Header>& client_headers)
{
    // Collected from the whole list first, since a Connection field may name a header that stands
    // before it.
    const auto listed = connection_options(client_headers);
    std::vector<http_client::Header> out;
    for (const auto& h : client_headers)
        if (!is_hop_by_hop(h.name, listed) && !ascii_iequal(h.name, "Content-Length"))
            out.push_back(h);
    return out;
}

std::string relayed_response_head(const http_client::ResponseHead& upstream, bool keep_alive)
{
    namespace bh = boost::beast::http;
    std::string_view reason;
    // The range is checked before the cast to unsigned, so a negative status never reaches
    // int_to_status.
    if (upstream.status >= 100 && upstream.status <= 999) {
        const auto status = bh::int_to_status(static_cast<unsigned>(upstream.status));
        // For an unknown status the reason stays empty but the space before it remains, so 599
        // gives "HTTP/1.1 599 " and the line end.
        if (status != bh::status::unknown)
            reason = std::string_view(bh::obsolete_reason(status));
    }
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", upstream.status, reason);
    const auto listed = connection_options(upstream.headers);
    for (const auto& h : upstream.headers) {
        if (is_hop_by_hop(h.name, listed) || ascii_iequal(h.name, "Content-Length"))
            continue;
        // Such a field is left out whole: a line break in its value would start a new line in the
        // client's head.
        if (!is_token(h.name) || has_line_break_or_nul(h.value))
            continue;
        head += fmt::format("{}: {}\r\n", h.name, h.value);
    }
    // The upstream's own Content-Length fields were skipped above, so at most this one is written.
    // With Transfer-Encoding present none is, as that framing takes precedence over a length.
    if (const auto length = upstream.declared_length(); length && !upstream.first("Transfer-Encoding"))
        head += fmt::format("Content-Length: {}\r\n", *length);
    head += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    return head;
}

std::string proxy_answer(std::string_view status, std::string_view text)
{
    // Content-Length counts bytes, as text.size() does: "é" in UTF-8 counts as 2.
    return fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
                       "Connection: close\r\n\r\n{}",
                       status, text.size(), text);
}

std::string credentials_challenge()
{
    // The zero length tells the client that the answer ends with its head.
    return "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"mirava\"\r\n"
           "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

}  // namespace mirava::outbound_proxy
