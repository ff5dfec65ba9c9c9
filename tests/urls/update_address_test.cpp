#include "urls/update_address.h"

#include <gtest/gtest.h>

namespace mirava::urls {
namespace {

TEST(UpdateAddress, NormalisesLikeABrowser)
{
    struct Case {
        std::string_view text;
        std::string_view result;  // empty: refused
    };
    const Case cases[] = {
        {"https://example.com/a.zip", "https://example.com/a.zip"},
        {"HTTPS://EXAMPLE.COM:443/A.zip", "https://example.com/A.zip"},
        {"https://example.com:0443/a", "https://example.com/a"},
        {"https://example.com:8443/a", "https://example.com:8443/a"},
        {"https://example.com", "https://example.com/"},
        {"https://example.com?q", "https://example.com/?q"},
        {"  https://example.com/a b\n.zip \x01", "https://example.com/a%20b.zip"},
        {"https://example.com/x/./y/../../z/..", "https://example.com/"},
        {"https://example.com/x/%2e%2E/y", "https://example.com/y"},
        {"https://example.com/x\\..\\y\\.", "https://example.com/y/"},
        {"https://example.com/x/%2e.x/..%2F", "https://example.com/x/%2e.x/..%2F"},
        {"https://example.com/a?b/../c#d/./e", "https://example.com/a?b/../c#d/./e"},
        {"https:\\\\example.com\\a\\b.zip", "https://example.com/a/b.zip"},
        {"https:example.com/a", "https://example.com/a"},
        {"https://example.com/\xC3\xA9?\xC3\xA9'#\xC3\xA9 `", "https://example.com/%C3%A9?%C3%A9%27#%C3%A9%20%60"},
        {"https://example.com/{a}\"<>`?\"<>", "https://example.com/%7Ba%7D%22%3C%3E%60?%22%3C%3E"},
        {"https://us%er:p@ss@example.com/", "https://us%er:p%40ss@example.com/"},
        {"https://:@example.com/", "https://example.com/"},
        {"https://u:@example.com/", "https://u@example.com/"},
        {"https://a@b@example.com/", "https://a%40b@example.com/"},   // the last "@" ends the userinfo
        {"https://EX%41MPLE.com/", "https://example.com/"},
        {"https://127.1/", "https://127.0.0.1/"},
        {"https://0x7f.0.0.1./", "https://127.0.0.1/"},
        {"https://[0:0::1]:443/", "https://[::1]/"},
        {"https://[2001:db8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/"},
        {"https://[::ffff:1.2.3.4]/", "https://[::ffff:102:304]/"},
        // IPv6 literals as a browser reads them: an IPv4 tail, "::" once, no zone.
        {"https://[::1.2.3.4]/", "https://[::102:304]/"},
        {"https://[1:2:3:4:5:6:7::]/", "https://[1:2:3:4:5:6:7:0]/"},
        {"https://[0:0:1:0:0:0:1:0]/", "https://[0:0:1::1:0]/"},  // the longer run of zeros
        {"https://[fe80::1%25eth0]/", ""},
        {"https://[fe80::1%eth0]/", ""},
        {"https://[::1.2.3.04]/", ""},
        {"https://[1:2:3:4:5:6:7:8:9]/", ""},
        {"https://[1::2::3]/", ""},
        {"https://[::1]x/", ""},
        {"http://example.com/a.zip", ""},
        {"ftp://example.com/a.zip", ""},
        {"https://", ""},
        {"https:///", ""},
        {"https://user@/", ""},
        {"https://exa mple.com/", ""},
        {"https://example.com:99999/", ""},
        {"https://example.com:65536/", ""},
        {"https://example.com:65535/", "https://example.com:65535/"},
        {"https://example.com:0/", "https://example.com:0/"},
        {"https://example.com:/a", "https://example.com/a"},
        {"https://example.com:44x/", ""},
        {"https://1.2.3.256/", ""},
        {"https://1..2/", ""},
        {"https://[::1/", ""},
        // International names in their punycode form, as browsers send them.
        {"https://b\u00FCcher.example/a.zip", "https://xn--bcher-kva.example/a.zip"},
        {"https://M\u00DCNCHEN.de/", "https://xn--mnchen-3ya.de/"},
        {"https://fa\u00DF.de/", "https://xn--fa-hia.de/"},  // nontransitional: the sharp s stays
        {"https://\u65E5\u672C\u8A9E.jp/", "https://xn--wgv71a119e.jp/"},
        {"https://b%C3%BCcher.example/", "https://xn--bcher-kva.example/"},
        {"https://ab--c.b\u00FCcher.de/", "https://ab--c.xn--bcher-kva.de/"},  // an ASCII label keeps its hyphens
        {"https://XN--BCHER-KVA.example/", "https://xn--bcher-kva.example/"},  // a punycode label that decodes
        {"https://xn--zca.de/", "https://xn--zca.de/"},
        {"https://xn--a.com/u.zip", ""},     // decodes to nothing
        {"https://xn--.com/", ""},
        {"https://a.xn--abc-.com/", ""},     // not punycode
        {"https://xn--a-ecp.ru/", ""},       // decodes to a character no label may hold
        {"https://\uFF45\uFF58\uFF41\uFF4D\uFF50\uFF4C\uFF45.com/", "https://example.com/"},
        {"https://example\u3002com/", "https://example.com/"},
        {"https://\uFF11\uFF12\uFF17.\uFF10.\uFF10.\uFF11/", "https://127.0.0.1/"},
        {"https://a\uFF1Cb.com/", ""},       // maps to a forbidden "<"
        {"https://a\u200Db.com/", ""},       // a joiner out of context
        {"https://a\u05D0.com/", ""},        // breaks the bidi rule
        {"https://\u00AD/", ""},             // nothing is left
        {"https://%FF%FE.com/", ""},          // not UTF-8
        {"example.com/a.zip", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = validate_update_address(c.text);
        if (c.result.empty()) {
            ASSERT_FALSE(r) << *r;
            EXPECT_EQ(r.error().message, "Invalid update download URL.");
        } else {
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, c.result);
        }
    }
}

TEST(UpdateAddress, LastPathSegment)
{
    EXPECT_EQ(last_path_segment("https://example.com/m/Mirava-0.1.6.zip"), "Mirava-0.1.6.zip");
    EXPECT_EQ(last_path_segment("https://example.com/m/a.zip?x=/b.zip#/c.zip"), "a.zip");
    EXPECT_EQ(last_path_segment("https://example.com/m/"), "");
    EXPECT_EQ(last_path_segment("https://example.com/%41.zip"), "%41.zip");  // as written
}

}  // namespace
}  // namespace mirava::urls
