#include "upnp/text_helpers.h"

#include <gtest/gtest.h>

#include "upnp/upnp_response.h"

namespace mirava::upnp {
namespace {

TEST(TextHelpers, CompactsForLog)
{
    struct Case {
        std::string text;
        std::size_t limit;
        std::string want;
    };
    const Case cases[] = {
        {" \t\r\n ", 10, ""},
        {"GET  /x\t\tHTTP/1.1\r\n", 220, "GET /x HTTP/1.1"},
        {"a\u00a0\u2003b\u3000c", 10, "a b c"},  // Unicode white space collapses too
        {"abcdef", 6, "abcdef"},                // exactly the limit: whole
        {"abcdefg", 6, "abcdef..."},
        {"直播直播直播", 4, "直播直播..."},        // characters, not bytes
        {"", 0, ""},
        {"a", 0, "..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(compact_for_log(c.text, c.limit), c.want);
        EXPECT_EQ(truncate_for_log(c.text, c.limit), c.want);
    }
    const std::string long_line(300, 'x');
    EXPECT_EQ(compact_for_log(long_line, 220), std::string(220, 'x').append("..."));
}

TEST(TextHelpers, FindsHeaders)
{
    const std::string request =
        "POST /AVTransport/control HTTP/1.1\r\n"
        "host:192.168.1.20:8199\r\n"
        "SOAPAction:   \"urn:schemas-upnp-org:service:AVTransport:1#Play\"  \r\n"
        "CALLBACK: <http://192.168.1.5:49152/cb>\r\n"
        "X-Twice: first\r\n"
        "x-twice: second\r\n"
        "\r\n"
        "<body>Trailer: in body</body>";
    struct Case {
        std::string_view name;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"Host", "192.168.1.20:8199"},
        {"HOST", "192.168.1.20:8199"},
        {"soapaction", "\"urn:schemas-upnp-org:service:AVTransport:1#Play\""},
        {"Callback", "<http://192.168.1.5:49152/cb>"},
        {"X-Twice", "first"},
        {"<body>Trailer", "in body</body>"},  // lines of the body are tried too
        {"Content-Length", std::nullopt},
        {"POST /AVTransport/control HTTP/1.1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(find_header(request, c.name), c.want);
    }
    EXPECT_EQ(find_header("A:b\nB: c\rC :  d ", "C"), "d");
    EXPECT_EQ(find_header("", "A"), std::nullopt);
}

TEST(TextHelpers, EscapesXmlButNotQuotes)
{
    EXPECT_EQ(xml_escape("Tom & Jerry <\"TV\"> 'x'"), "Tom &amp; Jerry &lt;\"TV\"&gt; 'x'");
    EXPECT_EQ(xml_escape("&amp;"), "&amp;amp;");
    EXPECT_EQ(XML_CONTENT_TYPE.size(), 25u);
}

TEST(TextHelpers, SplitsAndTrimsUnicodeWhiteSpace)
{
    EXPECT_EQ(trim_white_space("\u2028 a b \u00a0"), "a b");
    EXPECT_EQ(trim_white_space("\u200b"), "\u200b");  // zero-width space is not white space
    const auto pieces = split_white_space("GET\t /x \u3000HTTP/1.1");
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0], "GET");
    EXPECT_EQ(pieces[1], "/x");
    EXPECT_EQ(pieces[2], "HTTP/1.1");
    EXPECT_EQ(first_line("GET / HTTP/1.1\r\nHost: x"), "GET / HTTP/1.1");
    EXPECT_EQ(first_line("GET /\nHost: x"), "GET /");
    EXPECT_EQ(first_line(""), "");
    EXPECT_EQ(first_code_points("直播abc", 3), "直播a");
}

}  // namespace
}  // namespace mirava::upnp
