#pragma once
// The small HTTP pieces shared by the local file server and the remote
// media proxy: the request line rule and headers read from one request text,
// single byte ranges, status lines and the response heads.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "loopback_http/request_line.h"

namespace mirava::local_media {

// Ends every head of these two servers (187 bytes).
inline constexpr std::string_view LOCAL_MEDIA_HEAD_TAIL =
    "Accept-Ranges: bytes\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET, HEAD, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Range\r\n"
    "Cache-Control: no-cache\r\n"
    "Connection: close\r\n"
    "\r\n";

inline constexpr std::size_t LOCAL_MEDIA_REQUEST_READ_BYTES = 8192;

// How these servers read a request line: the method in ASCII upper case
// (empty when none) and the target ("/" when none).
inline constexpr loopback_http::RequestLineRules MEDIA_REQUEST_LINE{.upper_case_method = true};

// The value of the first header line with that name (ASCII case ignored,
// white space around name and value removed); every line counts.
std::optional<std::string> header_value(std::string_view request, std::string_view name);

struct NoRange {
    bool operator==(const NoRange&) const = default;
};
struct Unsatisfiable {
    bool operator==(const Unsatisfiable&) const = default;
};
struct ByteSpan {
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // inclusive
    bool operator==(const ByteSpan&) const = default;
};
using ByteRange = std::variant<NoRange, ByteSpan, Unsatisfiable>;

// One "bytes=" range of a file of `length` bytes, clamped to the file
// (an end past it, however many digits it has, means its last byte). A
// header that is not one range of plain digits is unsatisfiable.
ByteRange parse_byte_range(std::optional<std::string_view> header, std::uint64_t length);

// "bytes {start}-{end}/{length}" for a span; nothing otherwise.
std::optional<std::string> content_range_value(const ByteRange& range, std::uint64_t length);

// "206 Partial Content"; a code without a reason phrase as digits alone.
std::string status_line_text(std::uint16_t code);

std::string response_head(std::string_view status, std::string_view content_type, std::uint64_t content_length,
                          const std::optional<std::string>& content_range);

std::string proxy_response_head(std::string_view status, std::string_view content_type,
                                std::optional<std::uint64_t> content_length,
                                const std::optional<std::string>& content_range, bool chunked);

// A header value usable as it stands: visible ASCII and tabs only.
bool is_visible_ascii(std::string_view value);


}  // namespace mirava::local_media
