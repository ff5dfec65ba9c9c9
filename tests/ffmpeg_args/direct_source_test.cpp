/*
 * Tests each step that turns a stream URL into a direct CDN fetch, then the steps joined together.
 * The first tests feed plain values to the pure functions: URL classification, DNS JSON parsing,
 * the public-address filter, the choice of local address and the curl argument list. The
 * FakeResolvers tests then run DirectCdn against one loopback server whose routes play DNS
 * resolvers, good and bad. That server lives for the whole suite, so tests search its request log
 * or compare its size before and after instead of expecting a fixed total.
 */
#include "ffmpeg_args/direct_source.h"

#include <gtest/gtest.h>

#include "ffmpeg_args/phone_identity.h"
#include "models/url_rules.h"
#include "support/fixture_server.h"

namespace mirava::ffmpeg_args {
namespace {

using mirava::testing::FixtureServer;
using mirava::testing::run_sync;
using json = boost::json::value;

// Throws on malformed text, so a mistyped literal fails the test instead of comparing as some
// other address.
address_v4 ip(const char* text) { return boost::asio::ip::make_address_v4(text); }

TEST(DirectSource, RecognisesDirectCdnAndFlvUrls)
{
    // The two flags are independent: an https FLV on the CDN is flv but not direct, while an http
    // playlist there is direct but not flv.
    struct Case {
        std::string_view url;
        bool direct, flv;
    };
    const Case cases[] = {
        {"http://live.xhscdn.com/a/b.flv", true, true},
        {"HTTP://Live.XHSCDN.com/a/b.FLV", true, true},
        {"https://live.xhscdn.com/a/b.flv", false, true},
        {"http://media.xiaohongshu.example/x?format=flv", true, true},
        {"http://live.xhscdn.com/a/index.m3u8", true, false},
        {"http://other.example/xhscdn.com/a.flv", false, true},  // the path does not count
        {"http:///nohost.flv", false, true},
        {"not a url", false, false},
        {"http://h/x?type=flv", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(is_direct_cdn_url(c.url), c.direct);
        EXPECT_EQ(models::is_flv_url(c.url), c.flv);
    }
}

TEST(DirectSource, ReadsDnsJson)
{
    // The optional count keeps two outcomes apart: a readable body with no answers (0) and a body
    // that is rejected (nullopt).
    struct Case {
        std::string_view name;
        std::string body;
        std::optional<std::size_t> answers;  // nullopt: unreadable
    };
    // One bad answer rejects the whole body, not just itself, and so does a repeated Answer key. A
    // missing or null Answer is an empty list, even with a non-zero Status. Types outside 16 bits
    // are refused rather than wrapped: 70000 would otherwise become 4464. The first row counts its
    // type 5 record too, because filtering by type happens later, in next_public_ipv4.
    const Case cases[] = {
        {"two answers", R"({"Status":0,"Answer":[{"name":"x","type":5,"data":"y."},{"type":1,"data":"1.2.3.4","TTL":3}]})", 2},
        {"no Answer", R"({"Status":3})", 0},
        {"null Answer", R"({"Answer":null})", 0},
        {"lower-case key is another key", R"({"answer":[{"type":1}]})", 0},
        {"answer without data", R"({"Answer":[{"type":1}]})", std::nullopt},
        {"type out of range", R"({"Answer":[{"type":70000,"data":"1.2.3.4"}]})", std::nullopt},
        {"negative type", R"({"Answer":[{"type":-1,"data":"1.2.3.4"}]})", std::nullopt},
        {"data not text", R"({"Answer":[{"type":1,"data":5}]})", std::nullopt},
        {"Answer twice", R"({"Answer":[],"Answer":[]})", std::nullopt},
        {"not an object", R"([1])", std::nullopt},
        {"not JSON", "<html>", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = parse_dns_json(c.body);
        // ASSERT, not EXPECT: with a mismatch the code below would dereference an empty optional.
        ASSERT_EQ(bool(got), c.answers.has_value());
        if (got) {
            EXPECT_EQ(got->size(), *c.answers);
        }
    }
}

TEST(DirectSource, KeepsOnlyPublicIpv4Answers)
{
    const std::vector<DnsJsonAnswer> answers = {
        {5, "alias.example."}, {1, "127.0.0.1"},   {1, "10.1.2.3"},        {1, "172.20.0.1"},
        {1, "192.168.0.9"},    {1, "169.254.3.3"}, {1, "198.19.255.255"}, {1, "0.0.0.0"},
        {1, "255.255.255.255"}, {1, "1.2.3"},      {1, " 8.8.8.8"},        {1, "203.0.113.7"},
        {28, "2001:db8::1"},   {1, "172.32.0.1"},
    };
    std::span<const DnsJsonAnswer> rest(answers);
    std::vector<address_v4> kept;
    // Each call must move rest past the answer it returns, or this loop would not end; nullopt
    // means the span holds no further usable one.
    while (auto a = next_public_ipv4(rest))
        kept.push_back(*a);
    EXPECT_EQ(kept, (std::vector<address_v4>{ip("203.0.113.7"), ip("172.32.0.1")}));
}

TEST(DirectSource, ChoosesTheLocalAddress)
{
    struct Case {
        std::vector<const char*> addresses;
        std::optional<const char*> want;
    };
    const Case cases[] = {
        {{"10.0.0.5", "172.16.0.2", "192.168.1.20", "203.0.113.7"}, "192.168.1.20"},
        {{"172.16.0.2", "10.0.0.5"}, "10.0.0.5"},
        {{"203.0.113.9", "172.31.0.1"}, "172.31.0.1"},
        {{"203.0.113.9", "1.2.3.4"}, "1.2.3.4"},
        {{"192.168.5.1", "192.168.1.1"}, "192.168.1.1"},
        {{"169.254.1.1", "127.0.0.1", "0.0.0.0", "198.18.0.1"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<address_v4> list;
        for (auto a : c.addresses)
            list.push_back(ip(a));
        auto got = choose_local_ipv4(list);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(*got, ip(*c.want));
        }
    }
}

TEST(DirectSource, CurlArguments)
{
    DirectSource s{"http://live.xhscdn.com/a/b.flv?sign=1", "live.xhscdn.com", ip("203.0.113.7"), ip("192.168.1.20")};
    // The comparison covers order as well as content. The URL keeps its host name, so the request
    // still names the CDN, while --resolve pins that name to the chosen address and --interface
    // binds the connection to the local one. Port 80 comes from the http scheme, as the URL names
    // none.
    const std::vector<std::string> want = {"-L",
                                           "--silent",
                                           "--show-error",
                                           "--fail",
                                           "--no-buffer",
                                           "--interface",
                                           "192.168.1.20",
                                           "--resolve",
                                           "live.xhscdn.com:80:203.0.113.7",
                                           "-A",
                                           std::string(MOBILE_USER_AGENT),
                                           "-H",
                                           "Accept: */*",
                                           "-H",
                                           "Accept-Language: zh-CN,zh;q=0.9,en;q=0.8",
                                           "-H",
                                           "Origin: https://www.xiaohongshu.com",
                                           "-H",
                                           "Referer: https://www.xiaohongshu.com/",
                                           "http://live.xhscdn.com/a/b.flv?sign=1"};
    EXPECT_EQ(curl_source_args(s), want);
    // The resolve item follows the URL's port, or curl would not use it.
    s.url = "http://live.xhscdn.com:8080/a/b.flv";
    // Index 8 is the value after --resolve in the list above; an option inserted before it shifts
    // this check.
    EXPECT_EQ(curl_source_args(s)[8], "live.xhscdn.com:8080:203.0.113.7");
}

// Builds the JSON body a resolver would send, keeping the answers in the order given, since the
// tests check that order in the result.
std::string answer_body(std::vector<std::pair<int, std::string>> answers)
{
    boost::json::array list;
    for (auto& [type, data] : answers)
        list.push_back(boost::json::object{{"name", "x."}, {"type", type}, {"data", data}});
    // Boost.JSON makes an object of this list because each element is a pair that starts with a
    // string.
    return boost::json::serialize(json{{"Status", 0}, {"Answer", list}});
}

class FakeResolvers : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        rt_ = new runtime::Runtime(3);
        boost::json::object routes = {
            {"/one/resolve", {{"body", answer_body({{5, "cdn.alias."}, {1, "10.0.0.1"}, {1, "203.0.113.7"}, {1, "198.51.100.2"}})}}},
            {"/two/dns-query", {{"body", answer_body({{1, "198.51.100.2"}, {1, "203.0.113.8"}})}}},
            {"/slow/resolve", {{"delay", 4}, {"body", answer_body({{1, "192.0.2.1"}})}}},
            {"/error/resolve", {{"status", 404}, {"body", answer_body({{1, "192.0.2.9"}})}}},
            {"/junk/resolve", {{"body", "<html>"}}},
        };
        server_ = new FixtureServer(*rt_, {{"routes", routes}});
    }
    static void TearDownTestSuite()
    {
        // The server was built on a reference to the runtime, so it has to go first.
        delete server_;
        delete rt_;
    }
    // Builds a DirectCdn that asks only the given fixture paths, in that order. A local of nullopt
    // stands for a machine whose address list cannot be read, which differs from a list with no
    // usable entry.
    static DirectCdn cdn(std::vector<std::string> prefixes, std::optional<std::vector<address_v4>> local = std::vector{ip("192.168.1.20")})
    {
        DirectCdnConfig config;
        // Without this the default public resolvers would stay in the list and the tests would go
        // out to the network.
        config.doh_query_templates.clear();
        for (auto& p : prefixes)
            config.doh_query_templates.push_back(server_->url(p) + "?name={}&type=A");
        // Captured by value because the callback runs after this function has returned.
        config.local_addresses = [local] { return local; };
        return DirectCdn(config);
    }
    // c is often a temporary; it lives until the caller's full expression ends, and run_sync has
    // returned the result by then.
    static std::vector<address_v4> resolve(const DirectCdn& c, std::string host)
    {
        return run_sync(*rt_, c.resolve_ipv4_via_doh(std::move(host)));
    }

    static runtime::Runtime* rt_;
    static FixtureServer* server_;
};
runtime::Runtime* FakeResolvers::rt_ = nullptr;
FixtureServer* FakeResolvers::server_ = nullptr;

TEST_F(FakeResolvers, AsksBothInOrderWithoutDuplicates)
{
    EXPECT_EQ(resolve(cdn({"/one/resolve", "/two/dns-query"}), "live.xhscdn.com"),
              (std::vector{ip("203.0.113.7"), ip("198.51.100.2"), ip("203.0.113.8")}));
    // Guards against a loop that passes because no request matched. The logged path includes the
    // query, hence the prefix test.
    bool seen = false;
    for (auto& r : server_->requests())
        if (r.at("path").as_string().starts_with("/one/resolve")) {
            EXPECT_EQ(FixtureServer::header(r, "Accept"), "application/dns-json");
            seen = true;
        }
    EXPECT_TRUE(seen);
}

TEST_F(FakeResolvers, FailingResolversOnlyShortenTheList)
{
    // A time-out (3 s) and an unreadable body are skipped; an error status
    // with answers still counts.
    EXPECT_EQ(resolve(cdn({"/slow/resolve", "/two/dns-query"}), "h"),
              (std::vector{ip("198.51.100.2"), ip("203.0.113.8")}));
    EXPECT_EQ(resolve(cdn({"/junk/resolve", "/error/resolve"}), "h"), (std::vector{ip("192.0.2.9")}));
    // When every resolver fails the result is an empty list, not an error.
    EXPECT_TRUE(resolve(cdn({"/missing", "/junk/resolve"}), "h").empty());
}

TEST_F(FakeResolvers, HostIsPercentEncodedInTheQuery)
{
    // Left raw, the & would end the name parameter early and the resolver would be asked for
    // another host. The space must become %20, not a plus sign.
    resolve(cdn({"/two/dns-query"}), "a&b=c d");
    bool seen = false;
    for (auto& r : server_->requests())
        seen = seen || r.at("path") == "/two/dns-query?name=a%26b%3Dc%20d&type=A";
    EXPECT_TRUE(seen);
}

TEST_F(FakeResolvers, DirectSourceNeedsFlvOnTheCdnAndALocalAddress)
{
    auto ok = run_sync(*rt_, cdn({"/one/resolve"}).resolve_direct_source("http://Live.XHSCDN.com:8080/a/b.flv?x=1"));
    ASSERT_TRUE(ok);
    // The URL is kept as written, while the host field is lower-cased and loses its port. Of the
    // two public answers the first one is taken.
    EXPECT_EQ(*ok, (DirectSource{"http://Live.XHSCDN.com:8080/a/b.flv?x=1", "live.xhscdn.com", ip("203.0.113.7"),
                                 ip("192.168.1.20")}));
    // The three refusals differ in cause: not an FLV, not plain http, and no address from the
    // resolver.
    EXPECT_FALSE(run_sync(*rt_, cdn({"/one/resolve"}).resolve_direct_source("http://live.xhscdn.com/a/index.m3u8")));
    EXPECT_FALSE(run_sync(*rt_, cdn({"/one/resolve"}).resolve_direct_source("https://live.xhscdn.com/a/b.flv")));
    EXPECT_FALSE(run_sync(*rt_, cdn({"/junk/resolve"}).resolve_direct_source("http://live.xhscdn.com/a/b.flv")));

    // Without a local address no resolver is asked.
    auto before = server_->requests().size();
    EXPECT_FALSE(run_sync(*rt_, cdn({"/one/resolve"}, std::vector{ip("127.0.0.1")})
                                     .resolve_direct_source("http://live.xhscdn.com/a/b.flv")));
    EXPECT_FALSE(run_sync(*rt_, cdn({"/one/resolve"}, std::nullopt).resolve_direct_source("http://live.xhscdn.com/a/b.flv")));
    // An equal count shows that the local address is settled before any DNS query goes out, both
    // for a list with only loopback and for an unreadable one.
    EXPECT_EQ(server_->requests().size(), before);
}

TEST(DirectSource, ProductionDefaults)
{
    auto templates = DirectCdnConfig::default_doh_query_templates();
    // Stops the test before the indexing below if the list is shorter.
    ASSERT_EQ(templates.size(), 2u);
    EXPECT_TRUE(templates[0].starts_with("https://") && templates[0].ends_with("/resolve?name={}&type=A"));
    EXPECT_TRUE(templates[1].starts_with("https://") && templates[1].ends_with("/dns-query?name={}&type=A"));
    // The machine's own list always has at least loopback.
    auto own = system_ipv4_addresses();
    ASSERT_TRUE(own);
    EXPECT_NE(std::find(own->begin(), own->end(), address_v4::loopback()), own->end());
}

}  // namespace
}  // namespace mirava::ffmpeg_args
