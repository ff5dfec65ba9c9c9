// A request to the loopback media servers: its request line, its Range
// header and the single byte range it asks of a file of some length.
//
// Input: the first eight bytes are the file's length (little-endian), the
// rest is the request text as read.
#include <fmt/format.h>

#include <cstring>
#include <string>
#include <variant>

#include "base/text.h"
#include "fuzz_support.h"
#include "local_media/http_reply.h"

namespace {

using mirava::fuzz::check;

void check_range(std::optional<std::string_view> header, std::uint64_t length)
{
    const auto range = mirava::local_media::parse_byte_range(header, length);
    check(header.has_value() != std::holds_alternative<mirava::local_media::NoRange>(range),
          "no header is the only no-range");
    const auto content_range = mirava::local_media::content_range_value(range, length);
    const auto* span = std::get_if<mirava::local_media::ByteSpan>(&range);
    check(content_range.has_value() == (span != nullptr), "only a span has a Content-Range");
    if (!span)
        return;
    // The server sends end - start + 1 bytes from start: all of them must
    // be in the file.
    check(span->start <= span->end && span->end < length, "a span lies within the file");
    check(*content_range == fmt::format("bytes {}-{}/{}", span->start, span->end, length), "Content-Range names it");
}

void check_decimal(std::string_view text)
{
    const auto value = mirava::parse_unsigned_decimal(text);
    if (!value)
        return;
    std::string_view digits = text.substr(text.starts_with('+') ? 1 : 0);
    while (digits.size() > 1 && digits.front() == '0')
        digits.remove_prefix(1);
    check(fmt::format("{}", *value) == digits, "a decimal reads as written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::uint64_t length = 0;
    if (size < sizeof length)
        return 0;
    std::memcpy(&length, data, sizeof length);
    const std::string_view request = mirava::fuzz::bytes_of(data + sizeof length, size - sizeof length);

    (void)mirava::loopback_http::read_request_line(request, mirava::local_media::MEDIA_REQUEST_LINE);
    const auto header = mirava::local_media::header_value(request, "range");
    if (header) {
        check(header->find('\n') == std::string::npos, "a header value is one line");
        check_decimal(*header);
        if (auto dash = header->find('-'); dash != std::string::npos) {
            check_decimal(std::string_view(*header).substr(0, dash).substr(std::min<std::size_t>(6, dash)));
            check_decimal(std::string_view(*header).substr(dash + 1));
        }
    }
    check_range(header ? std::optional<std::string_view>(*header) : std::nullopt, length);
    // The same range on a small file, where clamping and suffixes matter.
    check_range(header ? std::optional<std::string_view>(*header) : std::nullopt, length % 16);
    return 0;
}
