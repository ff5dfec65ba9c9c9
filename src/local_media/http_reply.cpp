/*
 * Reads headers and byte ranges out of request text and builds the response heads that answer
 * them. A Range value found by header_value can go to parse_byte_range, whose result
 * content_range_value turns into the text both head functions accept, and status_line_text makes
 * the text for their status argument. The functions share no state and do no input or output, so
 * sockets and files stay with the caller.
 */
#include "local_media/http_reply.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <utility>

#include "base/text.h"

namespace mirava::local_media {

std::optional<std::string> header_value(std::string_view request, std::string_view name)
{
    while (!request.empty()) {
        const auto end = request.find('\n');
        std::string_view line = request.substr(0, end);
        // The last line may lack a newline. Without the npos case, end + 1 would wrap to 0 and the
        // loop would read that line for ever.
        request = end == std::string_view::npos ? std::string_view() : request.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        // The first colon splits the line, so "Host: localhost:8080" gives the value
        // "localhost:8080". A request line such as "GET /a HTTP/1.1" has no colon and is skipped.
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        if (ascii_iequal(trim_unicode_whitespace(line.substr(0, colon)), name))
            return std::string(trim_unicode_whitespace(line.substr(colon + 1)));
    }
    return std::nullopt;
}

namespace {

// A byte position as RFC 9110 writes it: one or more digits, nothing else
// (no sign). A value past 64 bits stands for "beyond any file": it is
// saturated, so that a start there is unsatisfiable and an end or a suffix
// there reaches the file's last byte.
std::optional<std::uint64_t> byte_position(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // value * 10 + digit fits in 64 bits exactly when value is at most (max - digit) / 10, so
        // the test comes before the multiplication. Once saturated, the value stays at the
        // maximum, but the loop runs on so that a later non-digit still rejects the text.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            value = std::numeric_limits<std::uint64_t>::max();
        else
            value = value * 10 + digit;
    }
    return value;
}

}  // namespace

// NoRange comes only from a missing header. A header that is present gives either a span with
// start <= end < length or Unsatisfiable, so a caller can use end - start + 1 as the byte count
// without a further check.
ByteRange parse_byte_range(std::optional<std::string_view> header, std::uint64_t length)
{
    if (!header)
        return NoRange{};
    std::string_view text = trim_unicode_whitespace(*header);
    if (!text.starts_with("bytes="))
        return Unsatisfiable{};
    const std::string_view bounds = text.substr(6);
    // An empty file has no byte to point at. Refusing length 0 here also keeps each length - 1
    // below from wrapping round.
    if (bounds.empty() || bounds.find(',') != std::string_view::npos || length == 0)
        return Unsatisfiable{};
    // Only the first dash splits the bounds. In "1-2-3" the second part is "2-3", which
    // byte_position rejects because of its dash.
    const auto dash = bounds.find('-');
    if (dash == std::string_view::npos)
        return Unsatisfiable{};
    const std::string_view first = bounds.substr(0, dash);
    const std::string_view second = bounds.substr(dash + 1);
    if (!first.empty()) {
        const auto start = byte_position(first);
        if (!start || *start >= length)
            return Unsatisfiable{};
        // With a length of 1000, "bytes=500-" keeps this end and gives 500-999, "bytes=500-2000"
        // is clamped to the same span, and "bytes=500-400" fails the order check below.
        std::uint64_t end = length - 1;
        if (!second.empty()) {
            const auto last = byte_position(second);
            if (!last)
                return Unsatisfiable{};
            end = std::min(*last, length - 1);
        }
        if (end < *start)
            return Unsatisfiable{};
        return ByteSpan{*start, end};
    }
    // No first position means a count of bytes from the end. "bytes=-" has no digits and
    // "bytes=-0" asks for no bytes, so neither gives a span.
    const auto suffix = byte_position(second);
    if (!suffix || *suffix == 0)
        return Unsatisfiable{};
    // With a length of 1000, "bytes=-200" gives 800-999 and "bytes=-5000" gives 0-999. The
    // comparison keeps the subtraction from going below zero.
    return ByteSpan{*suffix >= length ? 0 : length - *suffix, length - 1};
}

std::optional<std::string> content_range_value(const ByteRange& range, std::uint64_t length)
{
    // NoRange and Unsatisfiable both give nothing, so a caller that must tell them apart has to
    // look at the range itself.
    if (const auto* span = std::get_if<ByteSpan>(&range))
        return fmt::format("bytes {}-{}/{}", span->start, span->end, length);
    return std::nullopt;
}

namespace {

// status_line_text scans this from the front, so the order does not matter as long as a code
// stands here once.
constexpr std::pair<std::uint16_t, std::string_view> REASON_PHRASES[] = {
    {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
    {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
    {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
    {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
    {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
    {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
    {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
    {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
    {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
    {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
    {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
    {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
    {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
    {510, "Not Extended"}, {511, "Network Authentication Required"},
};

}  // namespace

std::string status_line_text(std::uint16_t code)
{
    for (const auto& [known, phrase] : REASON_PHRASES)
        if (known == code)
            return fmt::format("{} {}", code, phrase);
    return std::to_string(code);
}

// The status is the code with its phrase, without the protocol version. The texts go in as they
// stand, so they must hold no line break. The tail brings the blank line, so the body can follow
// directly.
std::string response_head(std::string_view status, std::string_view content_type, std::uint64_t content_length,
                          const std::optional<std::string>& content_range)
{
    std::string head = fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\nContent-Type: {}\r\n", status,
                                   content_length, content_type);
    if (content_range)
        head += fmt::format("Content-Range: {}\r\n", *content_range);
    head += LOCAL_MEDIA_HEAD_TAIL;
    return head;
}

// The length and the chunked flag are written independently, and HTTP does not allow both on one
// message, so the caller must choose; proxy_head_for does so.
std::string proxy_response_head(std::string_view status, std::string_view content_type,
                                std::optional<std::uint64_t> content_length,
                                const std::optional<std::string>& content_range, bool chunked)
{
    std::string head = fmt::format("HTTP/1.1 {}\r\n", status);
    if (content_length)
        head += fmt::format("Content-Length: {}\r\n", *content_length);
    if (chunked)
        head += "Transfer-Encoding: chunked\r\n";
    head += fmt::format("Content-Type: {}\r\n", content_type);
    if (content_range)
        head += fmt::format("Content-Range: {}\r\n", *content_range);
    head += LOCAL_MEDIA_HEAD_TAIL;
    return head;
}

// CR and LF lie below 0x20 and are refused, so an accepted value cannot end its header line early.
// Bytes above 0x7e, and so any non-ASCII UTF-8 text, are refused too. Spaces pass, and so does an
// empty value.
bool is_visible_ascii(std::string_view value)
{
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7e))
            return false;
    }
    return true;
}

}  // namespace mirava::local_media
