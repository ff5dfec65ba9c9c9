/*
 * Pins down the text work behind the media servers' replies: reading a Range header, picking a
 * header or the request line out of raw request text, and building status lines and whole response
 * heads. Each test feeds literal strings through a table and compares exact results. No socket is
 * opened and no state is shared, so the tests can run in any order.
 */
#include "local_media/http_reply.h"

#include <gtest/gtest.h>

namespace mirava::local_media {
namespace {

TEST(HttpReply, ByteRangesOfA4096ByteFile)
{
    struct Case {
        std::optional<std::string> header;
        ByteRange want;
    };
    // Spans are inclusive at both ends and clipped to the file. "bytes=-500" asks for the last 500
    // bytes, so it starts at 4096 - 500 = 3596 and ends at 4095. A missing header gives NoRange,
    // while an unreadable one gives Unsatisfiable and not the whole file.
    const Case cases[] = {
        {std::nullopt, NoRange{}},
        {"bytes=0-1023", ByteSpan{0, 1023}},
        {"bytes=1000-", ByteSpan{1000, 4095}},
        {"bytes=-500", ByteSpan{3596, 4095}},
        {"bytes=-5000", ByteSpan{0, 4095}},
        {"bytes=4000-9999", ByteSpan{4000, 4095}},
        {"  bytes=5-9  ", ByteSpan{5, 9}},
        {"bytes=4095-4095", ByteSpan{4095, 4095}},
        {"bytes=0-18446744073709551615", ByteSpan{0, 4095}},
        // An end past the file, however long its number, is the last byte.
        {"bytes=0-18446744073709551616", ByteSpan{0, 4095}},
        {"bytes=100-123456789012345678901", ByteSpan{100, 4095}},
        {"bytes=-123456789012345678901", ByteSpan{0, 4095}},
        {"bytes=4096-", Unsatisfiable{}},
        {"bytes=5-3", Unsatisfiable{}},
        {"bytes=-0", Unsatisfiable{}},
        {"bytes=-", Unsatisfiable{}},
        {"bytes=0-1,5-9", Unsatisfiable{}},
        {"bytes=", Unsatisfiable{}},
        {"Bytes=0-1", Unsatisfiable{}},
        {"bytes= 0-1", Unsatisfiable{}},
        {"bytes=0 -1", Unsatisfiable{}},
        {"bytes=+-1", Unsatisfiable{}},
        // Positions are digits alone: a sign makes the range unreadable.
        {"bytes=+5-+9", Unsatisfiable{}},
        {"bytes=+1-2", Unsatisfiable{}},
        {"bytes=1-+2", Unsatisfiable{}},
        {"bytes=-+5", Unsatisfiable{}},
        {"bytes=123456789012345678901-", Unsatisfiable{}},
        {"bytes=5", Unsatisfiable{}},
        {"items=0-1", Unsatisfiable{}},
        {"", Unsatisfiable{}},
    };
    for (const auto& c : cases) {
        // The placeholder keeps the absent header apart from the empty one in a failure message,
        // since the two expect different results.
        SCOPED_TRACE(c.header.value_or("<none>"));
        auto header = c.header ? std::optional<std::string_view>(*c.header) : std::nullopt;
        EXPECT_EQ(parse_byte_range(header, 4096), c.want);
    }
    // An empty file has no byte 0, so even "bytes=0-" cannot be met, yet a request without a Range
    // is still fine.
    EXPECT_EQ(parse_byte_range(std::nullopt, 0), ByteRange(NoRange{}));
    EXPECT_EQ(parse_byte_range("bytes=0-", 0), ByteRange(Unsatisfiable{}));
    EXPECT_EQ(content_range_value(ByteSpan{0, 1023}, 4096), "bytes 0-1023/4096");
    EXPECT_EQ(content_range_value(NoRange{}, 4096), std::nullopt);
}

TEST(HttpReply, HeaderLookupAndRequestLine)
{
    // The name matches in any letter case with blanks around it, the value is trimmed, and the
    // first of two Range lines wins. "X:" is present but empty, which differs from the missing
    // cookie.
    const std::string request =
        "get /media/x?y=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n  RANGE :  bytes=0-1  \r\nrange: bytes=9-\r\nX:\r\n\r\n";
    EXPECT_EQ(header_value(request, "range"), "bytes=0-1");
    EXPECT_EQ(header_value(request, "x"), "");
    EXPECT_EQ(header_value(request, "cookie"), std::nullopt);
    EXPECT_EQ(header_value("GET / HTTP/1.1\nRange: bytes=1-2", "Range"), "bytes=1-2");
    struct Case {
        std::string request;
        std::string method;
        std::string target;
    };
    // The method comes back in upper case and a missing target becomes "/". A leading blank line
    // counts as the request line, so the GET after it is not found.
    const Case cases[] = {
        {request, "GET", "/media/x?y=1"},
        {"Head /a", "HEAD", "/a"},
        {"OPTIONS", "OPTIONS", "/"},
        {"", "", "/"},
        {"\r\nGET /a HTTP/1.1", "", "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto line = loopback_http::read_request_line(c.request, MEDIA_REQUEST_LINE);
        EXPECT_EQ(line.method, c.method);
        EXPECT_EQ(line.target, c.target);
    }
}

TEST(HttpReply, StatusLinesAndHeads)
{
    struct Case {
        std::uint16_t code;
        std::string want;
    };
    // A code without a known phrase yields the digits alone, with no trailing space.
    const Case cases[] = {
        {200, "200 OK"}, {206, "206 Partial Content"}, {203, "203 Non Authoritative Information"},
        {416, "416 Range Not Satisfiable"}, {418, "418 I'm a teapot"}, {226, "226 IM Used"},
        {299, "299"}, {306, "306"}, {420, "420"}, {509, "509"}, {511, "511 Network Authentication Required"},
        {0, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(status_line_text(c.code), c.want);
    }
    EXPECT_EQ(LOCAL_MEDIA_HEAD_TAIL.size(), 187u);
    EXPECT_EQ(response_head("206 Partial Content", "video/mp4", 1024, "bytes 0-1023/4096"),
              "HTTP/1.1 206 Partial Content\r\nContent-Length: 1024\r\nContent-Type: video/mp4\r\n"
              "Content-Range: bytes 0-1023/4096\r\n" + std::string(LOCAL_MEDIA_HEAD_TAIL));
    // With no length and the last argument true, Transfer-Encoding takes the place of
    // Content-Length.
    EXPECT_EQ(proxy_response_head("200 OK", "video/mp4", std::nullopt, std::nullopt, true),
              "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: video/mp4\r\n" +
                  std::string(LOCAL_MEDIA_HEAD_TAIL));
    EXPECT_EQ(proxy_response_head("299", "a/b", 5, std::nullopt, false),
              "HTTP/1.1 299\r\nContent-Length: 5\r\nContent-Type: a/b\r\n" + std::string(LOCAL_MEDIA_HEAD_TAIL));
}

}  // namespace
}  // namespace mirava::local_media
