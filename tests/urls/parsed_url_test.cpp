#include "urls/parsed_url.h"

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

namespace mirava::urls {
namespace {

TEST(ParsedUrl, RequestTargetKeepsEscapesAsWritten)
{
    struct Case {
        std::string url;
        std::string target;
    };
    const Case cases[] = {
        {"http://10.0.0.3:4000", "/"},
        {"http://10.0.0.3:4000/cb?x=1&y=2#frag", "/cb?x=1&y=2"},
        {"http://10.0.0.3/cb?", "/cb?"},
        {"http://10.0.0.3/a/b", "/a/b"},
        // Escapes go out as written; only dot segments are resolved.
        {"http://10.0.0.3/cb%2Fx?q=%2F", "/cb%2Fx?q=%2F"},
        {"http://10.0.0.3/a%41/%7e/b%2f", "/a%41/%7e/b%2f"},
        {"http://10.0.0.3/cb/../notify", "/notify"},
        {"http://10.0.0.3/a/%2e%2E/b/./c/.", "/b/c/"},
        {"http://10.0.0.3/a/b/..", "/a/"},
        {"http://10.0.0.3/../..", "/"},
        {"http://10.0.0.3/a//b/%2e.x", "/a//b/%2e.x"},
        {"http://10.0.0.3/a/..?q=/../", "/?q=/../"},  // the query is no path
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto url = boost::urls::parse_uri(c.url);
        ASSERT_TRUE(url);
        EXPECT_EQ(request_target(*url), c.target);
    }
}

TEST(ParsedUrl, ARootlessPathAfterTheAuthorityIsTheParsersMistake)
{
    struct Case {
        std::string_view url;
        bool rootless;
    };
    const Case cases[] = {
        {"http://h:80x/p", true},  // read as the port 80 and the path "x/p"
        {"http://:d", true},
        {"http://h:80/p", false},
        {"http://h", false},
        {"mailto:a@b", false},  // no authority: a rootless path is fine
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto url = boost::urls::parse_uri(c.url);
        ASSERT_TRUE(url);
        EXPECT_EQ(has_rootless_path_after_authority(*url), c.rootless);
    }
}

TEST(ParsedUrl, HttpHostAndPort)
{
    struct Case {
        std::string_view url;
        std::optional<std::string> host;
        std::optional<std::string> port;
    };
    const Case cases[] = {
        {"http://Live.XHSCDN.com/a.flv", "live.xhscdn.com", std::nullopt},
        {"HTTP://h.example:8080/a", "h.example", "8080"},
        {"http://h.example:/a", "h.example", std::nullopt},   // an empty port is none
        {"http://H%41st.example/", "h%41st.example", std::nullopt},  // escapes as written
        {"http://user:pw@h.example:0/", "h.example", "0"},
        {"http://[::1]:81/", "[::1]", "81"},
        {"https://h.example:443/", std::nullopt, "443"},  // not plain http
        {"http:///nohost.flv", std::nullopt, std::nullopt},
        {"http:/h.example/a", std::nullopt, std::nullopt},
        {"not a url", std::nullopt, std::nullopt},
        {"http://h .example/", std::nullopt, std::nullopt},  // Boost.URL takes no blank
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(http_host(c.url), c.host);
        EXPECT_EQ(written_port(c.url), c.port);
    }
}

TEST(ParsedUrl, WrittenWithoutTheDefaults)
{
    struct Case {
        std::string_view url;
        std::string_view want;
    };
    const Case cases[] = {
        {"HTTP://H.example:80", "http://H.example/"},  // the host keeps its case
        {"http://h:80/a/../b?q#f", "http://h/a/../b?q#f"},  // and the path its dots
        {"https://h:443?q", "https://h/?q"},
        {"http://h:443/", "http://h:443/"},
        {"https://h:80/", "https://h:80/"},
        {"http://h:080/", "http://h:080/"},
        {"ftp://h:21", "ftp://h:21"},
        {"HTTP:rootless", "http:rootless"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto parsed = boost::urls::parse_uri(c.url);
        ASSERT_TRUE(parsed);
        boost::urls::url url(*parsed);
        EXPECT_EQ(write_http_url(url), c.want);
    }
}

}  // namespace
}  // namespace mirava::urls
