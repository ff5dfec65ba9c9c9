#include "urls/resolve.h"

#include <gtest/gtest.h>

namespace mirava::urls {
namespace {

constexpr std::string_view BASE = "http://cdn.example/a/b/master.m3u8?token=1";

TEST(Resolve, ReferencesResolveLikeABrowser)
{
    struct Case {
        std::string_view ref;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"low/index.m3u8", "http://cdn.example/a/b/low/index.m3u8"},
        {"../c/x.m3u8?q=2", "http://cdn.example/a/c/x.m3u8?q=2"},
        {"/root.m3u8", "http://cdn.example/root.m3u8"},
        {"//other.example/v.m3u8", "http://other.example/v.m3u8"},
        {"HTTPS://Other.EXAMPLE:443/./v.m3u8", "https://other.example/v.m3u8"},
        {"http://host.example", "http://host.example/"},
        {"?only=query", "http://cdn.example/a/b/master.m3u8?only=query"},
        // What a browser accepts, written percent-encoded.
        {"my clip/\xE7\x9B\xB4.m3u8?a=|b", "http://cdn.example/a/b/my%20clip/%E7%9B%B4.m3u8?a=%7Cb"},
        {"100%/x.m3u8", "http://cdn.example/a/b/100%25/x.m3u8"},
        {"..\\c\\d.m3u8", "http://cdn.example/a/c/d.m3u8"},
        // Escapes are kept as written: a decoded %2F names another resource.
        {"seg%2Fpart/v.m3u8", "http://cdn.example/a/b/seg%2Fpart/v.m3u8"},
        {"%41b%2f.m3u8?q=%2F", "http://cdn.example/a/b/%41b%2f.m3u8?q=%2F"},
        // Characters the strict parser refuses are encoded, never dropped.
        {"video[720].m3u8", "http://cdn.example/a/b/video%5B720%5D.m3u8"},
        {"v.m3u8#a#b", "http://cdn.example/a/b/v.m3u8#a%23b"},
        {"http://[::1]:8080/a/../v[1].m3u8?k=[2]", "http://[::1]:8080/v%5B1%5D.m3u8?k=%5B2%5D"},
        // Dot segments go, also when written escaped, as a browser reads them.
        {"%2e%2e/x.m3u8", "http://cdn.example/a/x.m3u8"},
        {"x/%2E/y.m3u8", "http://cdn.example/a/b/x/y.m3u8"},
        {"../x/..", "http://cdn.example/a/"},
        {"http://h.example/a/./b/../../c.m3u8", "http://h.example/c.m3u8"},
        // A port that is not digits is refused, as a browser refuses it.
        {"http://h.example:80x/v.m3u8", std::nullopt},
        {"//h.example:8x/v.m3u8", std::nullopt},
        // What Boost.URL's parser takes and refuses, kept as it was.
        {"http://u:p@H.example/a", "http://u:p@h.example/a"},
        {"http://[fe80::1]/v.m3u8", "http://[fe80::1]/v.m3u8"},
        {"http://[fe80::1%25eth0]/v.m3u8", std::nullopt},  // no zone
        {"http:///v.m3u8", "http:///v.m3u8"},             // an empty host stays empty
        {"//:80/x", "http:///x"},
        {"http://h.example:0/v", "http://h.example:0/v"},
        {"http://h.example:65536/v", "http://h.example:65536/v"},  // digits are a port here
        {"HTTP://u@h:80?q#f", "http://u@h/?q#f"},
        {"http://H%41.example/%2e%2e/v", "http://ha.example/v"},  // the host's escapes are decoded
        {" v.m3u8 ", "http://cdn.example/a/b/%20v.m3u8%20"},      // nothing is trimmed
        // Without a host the path stays a path: it never turns into one.
        {"http:/.//other.example/v.m3u8", "http:/.//other.example/v.m3u8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ref);
        EXPECT_EQ(resolve_reference(BASE, c.ref), c.want);
    }
    EXPECT_FALSE(resolve_reference("not a url", "x.m3u8"));
    // Joined as text, the base's "d" would give way to the port 8.
    EXPECT_FALSE(resolve_reference("http://:d", "8"));
    EXPECT_EQ(resolve_reference("http:/", ".//x"), "http:/.//x");
    EXPECT_EQ(resolve_reference("http://cdn.example/p%2Fq/[m].m3u8", "v.m3u8"), "http://cdn.example/p%2Fq/v.m3u8");
}

}  // namespace
}  // namespace mirava::urls
