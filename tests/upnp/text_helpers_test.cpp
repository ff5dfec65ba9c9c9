#include "upnp/text_helpers.h"

#include <gtest/gtest.h>

#include "upnp/upnp_response.h"

namespace mirava::upnp {
namespace {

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
    std::vector<std::string_view> names;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(find_header(request, c.name), c.want);
        names.push_back(c.name);
    }
    // The one-pass lookup of many names gives what each lookup gives.
    const auto all = find_headers(request, names);
    ASSERT_EQ(all.size(), std::size(cases));
    for (std::size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(all[i], cases[i].want) << cases[i].name;
    for (std::string_view text : {"A:b\nB: c\rC :  d ", "", "A", "a: 1\r\n\r\nA: 2", ":\n: x"}) {
        const std::string_view few[] = {"A", "C", "", "a"};
        const auto found = find_headers(text, few);
        for (std::size_t i = 0; i < std::size(few); ++i)
            EXPECT_EQ(found[i], find_header(text, few[i])) << text << " / " << few[i];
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

TEST(TextHelpers, ReplacesWhatXmlCannotHold)
{
    using namespace std::string_literals;
    struct Case {
        std::string_view name;
        std::string text;
        std::string want;
    };
    const Case cases[] = {
        {"NUL", "a\0b"s, "a\uFFFDb"},
        {"ESC and BEL", "\x1B[31mRed\a", "\uFFFD[31mRed\uFFFD"},
        {"other C0 controls", "\x01\x08\x0B\x0C\x1F", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"tab, LF and CR stay", "a\tb\nc\rd", "a\tb\nc\rd"},
        {"DEL and C1 are XML characters", "\x7F\u0085\u009F", "\x7F\u0085\u009F"},
        {"U+FFFE and U+FFFF", "\uFFFE\uFFFF", "\uFFFD\uFFFD"},
        {"U+FFFD itself and astral", "\uFFFD\U0001F600", "\uFFFD\U0001F600"},
        {"a surrogate encoded", "x\xED\xA0\x80y", "x\uFFFD\uFFFD\uFFFDy"},
        {"a lone continuation byte", "\x80", "\uFFFD"},
        {"escaped beside a control", "<\x01&>", "&lt;\uFFFD&amp;&gt;"},
        {"plain text unchanged", "Wohnzimmer \u00B7 \u5BA2\u5385", "Wohnzimmer \u00B7 \u5BA2\u5385"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(xml_escape(c.text), c.want);
    }
}

}  // namespace
}  // namespace mirava::upnp
