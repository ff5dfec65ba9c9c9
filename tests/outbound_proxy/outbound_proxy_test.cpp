#include "outbound_proxy/outbound_proxy.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "outbound_proxy/proxy_connection.h"
#include "outbound_proxy/proxy_request.h"
#include "runtime/task.h"
#include "support/fixture_server.h"
#include "support/loopback_client.h"
#include "support/manual_clock.h"
#include "support/session_streams.h"
#include "support/varied_file.h"
#include "urls/local_host.h"

namespace mirava::outbound_proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using asio::ip::tcp;
using mirava::testing::FixtureServer;
using mirava::testing::ManualClock;

std::string raw(std::string_view method, std::string_view target, std::vector<std::string> lines = {})
{
    std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    for (const auto& l : lines)
        text += l + "\r\n";
    return text + "\r\n";
}

TEST(ProxyRequest, ReadsRequestLinesAndFields)
{
    auto get = parse_proxy_request(raw("GET", "http://10.0.0.2:8080/a.m3u8?x=1",
                                       {"User-Agent: ua", "Range:  bytes=0- ", "Host: cdn.example"}));
    ASSERT_TRUE(get);
    EXPECT_EQ(get->method, "GET");
    EXPECT_EQ(get->target, "http://10.0.0.2:8080/a.m3u8?x=1");
    EXPECT_EQ(get->headers,
              (std::vector<http_client::Header>{{"User-Agent", "ua"}, {"Range", "bytes=0-"}, {"Host", "cdn.example"}}));

    const std::string refused[] = {
        "GET http://a/ HTTP/1.1\r\n",                         // no empty line
        "GET http://a/\r\n\r\n",                              // no version
        "GET http://a/ SPDY/3\r\n\r\n",                       // not HTTP/1.x
        "GET  HTTP/1.1\r\n\r\n",                              // no target
        "GET http://a/ HTTP/1.1\r\nNo colon here\r\n\r\n",    // not a field
        "GET http://a/ HTTP/1.1\r\nA: 1\r\n folded\r\n\r\n",  // obsolete line folding
        "GET http://a/ HTTP/1.1\r\n\tA: 1\r\n\r\n",
        "GET http://a/ HTTP/1.1\r\nBad Name: 1\r\n\r\n",
        "G\x01T http://a/ HTTP/1.1\r\n\r\n",
        std::string("GET http://a/\0x HTTP/1.1\r\n\r\n", 29),
        std::string("GET http://a/ HTTP/1.1\r\nA: x\0y\r\n\r\n", 35),
    };
    for (const auto& text : refused) {
        SCOPED_TRACE(::testing::PrintToString(text));
        EXPECT_FALSE(parse_proxy_request(text));
    }

    // The limit counts the whole head, its request line and empty line included.
    const std::string start = "GET http://a/ HTTP/1.1\r\nX: ";
    const std::string longest = start + std::string(MAX_REQUEST_HEAD_BYTES - start.size() - 4, 'x') + "\r\n\r\n";
    EXPECT_TRUE(parse_proxy_request(longest));
    EXPECT_FALSE(parse_proxy_request(start + "x" + longest.substr(start.size())));
}

TEST(ProxyRequest, CredentialsMustMatchExactly)
{
    const std::string expected = basic_credentials("mirava", "s3cret");
    EXPECT_EQ(expected, "Basic bWlyYXZhOnMzY3JldA==");
    struct Case {
        std::vector<std::string> lines;
        bool accepted;
    };
    const Case cases[] = {
        {{"Proxy-Authorization: Basic bWlyYXZhOnMzY3JldA=="}, true},
        {{"proxy-authorization: basic bWlyYXZhOnMzY3JldA=="}, true},  // the scheme's case is free
        {{}, false},
        {{"Proxy-Authorization: Basic bWlyYXZhOnMzY3JldB=="}, false},
        {{"Proxy-Authorization: Basic bWlyYXZhOnMzY3JldA"}, false},
        {{"Authorization: Basic bWlyYXZhOnMzY3JldA=="}, false},  // the origin's header is not the proxy's
        {{"Proxy-Authorization: Basic bWlyYXZhOnMzY3JldA==", "Proxy-Authorization: Basic eDp5"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.lines));
        auto request = parse_proxy_request(raw("GET", "http://a/", c.lines));
        ASSERT_TRUE(request);
        EXPECT_EQ(carries_credentials(*request, expected), c.accepted);
    }
}

TEST(ProxyRequest, ConnectTargetsAreHostAndPort)
{
    struct Case {
        std::string_view target;
        std::optional<Authority> authority;
    };
    const Case cases[] = {
        {"cdn.example:443", Authority{"cdn.example", 443}},
        {"10.0.0.2:8443", Authority{"10.0.0.2", 8443}},
        {"[2001:db8::1]:443", Authority{"2001:db8::1", 443}},
        {"[::1]:443", Authority{"::1", 443}},
        {"cdn.example", std::nullopt},
        {"cdn.example:", std::nullopt},
        {"cdn.example:0", std::nullopt},
        {"cdn.example:65536", std::nullopt},
        {"cdn.example:+443", std::nullopt},
        {"2001:db8::1:443", std::nullopt},
        {"user@cdn.example:443", std::nullopt},
        {":443", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target));
        EXPECT_EQ(parse_authority(c.target), c.authority);
    }
}

TEST(ProxyRequest, HopByHopFieldsStayWithTheirHop)
{
    const std::vector<http_client::Header> from_client{{"User-Agent", "ua"},      {"Connection", "close, X-Hop"},
                                                       {"X-Hop", "1"},            {"Proxy-Authorization", "Basic eDp5"},
                                                       {"Proxy-Connection", "k"}, {"Keep-Alive", "5"},
                                                       {"Host", "cdn.example"},   {"Range", "bytes=0-"},
                                                       {"Content-Length", "3"},   {"Icy-MetaData", "1"}};
    EXPECT_EQ(upstream_request_headers(from_client),
              (std::vector<http_client::Header>{{"User-Agent", "ua"}, {"Host", "cdn.example"}, {"Range", "bytes=0-"},
                                                {"Icy-MetaData", "1"}}));

    struct Case {
        std::vector<http_client::Header> upstream;
        std::string head;
    };
    const Case cases[] = {
        {{{"Content-Type", "video/mp2t"}, {"Content-Length", "5"}},
         "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nContent-Length: 5\r\nConnection: close\r\n\r\n"},
        {{{"Content-Length", "1.5"}}, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},  // not a length
        {{{"Content-Length", "+7"}}, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\n"},
        {{{"Transfer-Encoding", "chunked"}, {"Content-Length", "9"}, {"Keep-Alive", "t"}},
         "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
        {{{"Location", "http://10.0.0.2/b"}, {"Connection", "keep-alive"}},
         "HTTP/1.1 200 OK\r\nLocation: http://10.0.0.2/b\r\nConnection: close\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        EXPECT_EQ(relayed_response_head(http_client::ResponseHead{200, c.upstream, ""}), c.head);
    }
    EXPECT_EQ(relayed_response_head(http_client::ResponseHead{299, {}, ""}),
              "HTTP/1.1 299 \r\nConnection: close\r\n\r\n");
    EXPECT_EQ(relayed_response_head(http_client::ResponseHead{200, {{"Content-Length", "5"}}, ""}, true),
              "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\n");
}

TEST(ProxyRequest, AConnectionCarriesAnotherRequestOnlyWhereTheClientAllowsIt)
{
    struct Case {
        std::string head;
        bool kept;
    };
    const Case cases[] = {
        {raw("GET", "http://a/", {"Connection: keep-alive"}), true},
        {raw("GET", "http://a/"), true},
        {"GET http://a/ HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
        {raw("GET", "http://a/", {"Connection: keep-alive, Close"}), false},
        {raw("GET", "http://a/", {"Proxy-Connection: close"}), false},
        {raw("GET", "http://a/", {"Content-Length: 4"}), false},  // its body would be read as the next head
        {raw("GET", "http://a/", {"Transfer-Encoding: chunked"}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        auto request = parse_proxy_request(c.head);
        ASSERT_TRUE(request);
        EXPECT_EQ(allows_keep_alive(*request), c.kept);
    }
}

// A blocking exchange with the proxy through one connection.
class ProxyConnection {
public:
    // A small `receive_buffer` and `read_size` make a slow client, whose
    // socket is full most of the time.
    explicit ProxyConnection(std::uint16_t port, int receive_buffer = 0, std::size_t read_size = 65536)
        : fd_(mirava::testing::connect_loopback(port)), read_size_(read_size)
    {
        if (receive_buffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    ~ProxyConnection()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool send(std::string_view bytes) { return ::write(fd_, bytes.data(), bytes.size()) == ssize_t(bytes.size()); }
    void end_sending() { ::shutdown(fd_, SHUT_WR); }
    // Reads until the head's empty line (or the close); the head and what came after it.
    std::string read_head()
    {
        while (buffer_.find("\r\n\r\n") == std::string::npos && read_more()) {
        }
        auto end = buffer_.find("\r\n\r\n");
        if (end == std::string::npos)
            return std::exchange(buffer_, "");
        std::string head = buffer_.substr(0, end + 4);
        buffer_.erase(0, end + 4);
        return head;
    }
    // The next `n` bytes (fewer at the close).
    std::string read_bytes(std::size_t n)
    {
        while (buffer_.size() < n && read_more()) {
        }
        std::string bytes = buffer_.substr(0, n);
        buffer_.erase(0, bytes.size());
        return bytes;
    }
    std::string read_to_close()
    {
        while (read_more()) {
        }
        return std::exchange(buffer_, "");
    }
    // True when the proxy closes the connection within the socket's time-out.
    bool closed_by_peer()
    {
        char c;
        return ::read(fd_, &c, 1) == 0;
    }

private:
    bool read_more()
    {
        char piece[65536];
        const ssize_t n = ::read(fd_, piece, std::min(sizeof piece, read_size_));
        if (n <= 0)
            return false;
        buffer_.append(piece, static_cast<std::size_t>(n));
        return true;
    }
    int fd_;
    std::size_t read_size_;
    std::string buffer_;
};

class OutboundProxyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        rt_ = new runtime::Runtime(3);
        boost::json::value script = {
            {"routes",
             {{"/ok", {{"body", "hello"}, {"headers", {{"Content-Type", "text/plain"}, {"X-Origin", "yes"}}}}},
              {"/echo", {{"echo", true}}},
              {"/odd-length", {{"body", "abcdef"}, {"content_length", "1.5"}}},
              {"/to-loopback", {{"redirect", "http://127.0.0.1:@PORT@/ok"}}}}}};
        // Bytes that differ from one another, in bodies of one byte, of
        // a few pieces of the proxy's reads and of many.
        auto& routes = script.as_object()["routes"].as_object();
        for (const std::size_t size : VARIED_SIZES) {
            auto varied = mirava::testing::make_varied_file(size, static_cast<std::uint32_t>(12345 + size));
            ASSERT_FALSE(varied.path.empty());
            routes["/varied/" + std::to_string(size)] = {{"body_file", varied.path}};
            varied_paths_.push_back(std::move(varied.path));
            varied_.push_back(std::move(varied.bytes));
        }
        upstream_ = new FixtureServer(*rt_, script);
    }
    static void TearDownTestSuite()
    {
        delete upstream_;
        delete rt_;
        for (const auto& path : varied_paths_)
            ::unlink(path.c_str());
    }
    static constexpr std::array<std::size_t, 3> VARIED_SIZES{1, 300'000, 3'000'000};
    static inline std::vector<std::string> varied_;
    static inline std::vector<std::string> varied_paths_;

    std::shared_ptr<OutboundProxy> start(ProxyOptions options = {})
    {
        auto proxy = OutboundProxy::start(rt_->executor(), options);
        EXPECT_TRUE(proxy) << proxy.error().message;
        return proxy ? *proxy : nullptr;
    }
    // The credentials line of the proxy's URL ("http://user:secret@...").
    static std::string credentials_line(const OutboundProxy& proxy)
    {
        const std::string url = proxy.url();
        const auto user_end = url.find(':', 7);
        const auto secret_end = url.find('@');
        return "Proxy-Authorization: " +
               basic_credentials(url.substr(7, user_end - 7), url.substr(user_end + 1, secret_end - user_end - 1));
    }
    static std::size_t upstream_requests() { return upstream_->requests().size(); }

    static runtime::Runtime* rt_;
    static FixtureServer* upstream_;
};
runtime::Runtime* OutboundProxyTest::rt_ = nullptr;
FixtureServer* OutboundProxyTest::upstream_ = nullptr;

TEST_F(OutboundProxyTest, ListensOnLoopbackAndGivesChildrenItsUrlInTheEnvironment)
{
    auto proxy = start();
    ASSERT_TRUE(proxy);
    const std::string url = proxy->url();
    EXPECT_TRUE(url.starts_with("http://mirava:"));
    EXPECT_TRUE(url.ends_with("@127.0.0.1:" + std::to_string(proxy->port())));
    EXPECT_GE(url.find('@') - url.find(':', 7) - 1, 32u);  // a secret of 32 hex digits
    EXPECT_NE(url, start()->url());                          // fresh for every proxy
    EXPECT_EQ(proxy->child_environment(),
              (EnvironmentChanges{{"http_proxy", url}, {"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}}));
}

TEST_F(OutboundProxyTest, ChildrenMayConnectOnlyToTheLoopbackPortTheirEnvironmentNames)
{
    auto proxy = start();
    ASSERT_TRUE(proxy);
    EXPECT_EQ(loopback_proxy_port(proxy->child_environment()), proxy->port());
    const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
        {"http://127.0.0.1:0", 0},  // no proxy started: nothing is reachable
        {"http://u:p@127.0.0.1:8080/", 8080},
        {"http://example.com:8080", std::nullopt},
        {"http://u:p@127.0.0.10:8080", std::nullopt},
        {"http://u:p@127.0.0.1:99999", std::nullopt},
        {"socks5://127.0.0.1:1080", std::nullopt},
    };
    for (const auto& [value, port] : cases)
        EXPECT_EQ(loopback_proxy_port({{"no_proxy", std::nullopt}, {"http_proxy", value}}), port) << value;
    EXPECT_EQ(loopback_proxy_port({}), std::nullopt);
}

TEST_F(OutboundProxyTest, WithoutItsCredentialsNothingIsRelayed)
{
    auto proxy = start({.refuse_local_hosts = false});
    const auto before = upstream_requests();
    for (std::vector<std::string> lines :
         {std::vector<std::string>{}, std::vector<std::string>{"Proxy-Authorization: Basic bWlyYXZhOng="}}) {
        for (auto [method, target] : {std::pair{"GET", upstream_->url("/ok")},
                                      std::pair{"CONNECT", "127.0.0.1:" + std::to_string(upstream_->port())}}) {
            SCOPED_TRACE(method);
            auto reply = mirava::testing::http_exchange(proxy->port(), raw(method, target, lines));
            EXPECT_EQ(reply.status_line, "HTTP/1.1 407 Proxy Authentication Required");
            EXPECT_EQ(reply.header("Proxy-Authenticate"), "Basic realm=\"mirava\"");
        }
    }
    EXPECT_EQ(upstream_requests(), before);
}

TEST_F(OutboundProxyTest, RelaysPlainHttpWithTheClientsEndToEndHeaders)
{
    auto proxy = start({.refuse_local_hosts = false});
    const std::string auth = credentials_line(*proxy);

    auto ok = mirava::testing::http_exchange(proxy->port(), raw("GET", upstream_->url("/ok"), {auth}));
    EXPECT_EQ(ok.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(ok.header("X-Origin"), "yes");
    EXPECT_EQ(ok.header("Content-Length"), "5");
    EXPECT_EQ(ok.header("Connection"), "keep-alive");  // it may carry the next request
    EXPECT_EQ(ok.body, "hello");

    // A length that is not a number: the whole body, ended by the close.
    auto odd = mirava::testing::http_exchange(proxy->port(), raw("GET", upstream_->url("/odd-length"), {auth}));
    EXPECT_EQ(odd.header("Content-Length"), "");
    EXPECT_EQ(odd.body, "abcdef");

    auto head = mirava::testing::http_exchange(proxy->port(), raw("HEAD", upstream_->url("/ok"), {auth}));
    EXPECT_EQ(head.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(head.body, "");

    auto echoed = mirava::testing::http_exchange(
        proxy->port(), raw("GET", upstream_->url("/echo"),
                           {auth, "User-Agent: Lavf", "Range: bytes=0-", "Connection: close, X-Hop", "X-Hop: 1",
                            "Host: cdn.example"}));
    auto request = mirava::testing::parse_json(echoed.body);
    ASSERT_TRUE(request.is_object()) << echoed.raw;
    EXPECT_EQ(FixtureServer::header(request, "User-Agent"), "Lavf");
    EXPECT_EQ(FixtureServer::header(request, "Range"), "bytes=0-");
    EXPECT_EQ(FixtureServer::header(request, "Host"), "cdn.example");
    EXPECT_EQ(FixtureServer::header(request, "X-Hop"), "");
    EXPECT_EQ(FixtureServer::header(request, "Proxy-Authorization"), "");

    // A redirect is the client's to follow (through the proxy again).
    auto redirect = mirava::testing::http_exchange(proxy->port(), raw("GET", upstream_->url("/to-loopback"), {auth}));
    EXPECT_EQ(redirect.status_line, "HTTP/1.1 302 Found");

    auto post = mirava::testing::http_exchange(proxy->port(), raw("POST", upstream_->url("/ok"), {auth}));
    EXPECT_EQ(post.status_line, "HTTP/1.1 405 Method Not Allowed");
}

TEST_F(OutboundProxyTest, AnAnswerOfKnownLengthLeavesTheConnectionToTheClientsNextRequest)
{
    auto proxy = start({.refuse_local_hosts = false});
    const std::string auth = credentials_line(*proxy);
    const auto before = upstream_requests();
    ProxyConnection c(proxy->port());
    // Two requests sent at once: the second is read from what came after the first head.
    ASSERT_TRUE(c.send(raw("GET", upstream_->url("/ok"), {auth}) + raw("HEAD", upstream_->url("/ok"), {auth})));
    for (int i = 0; i < 2; ++i) {
        const std::string head = c.read_head();
        EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
        EXPECT_NE(head.find("Content-Length: 5\r\nConnection: keep-alive\r\n\r\n"), std::string::npos) << head;
        if (i == 0) {
            EXPECT_EQ(c.read_bytes(5), "hello");
        }
    }
    // Each request is checked on its own: one without the credentials is answered 407 and ends the connection.
    ASSERT_TRUE(c.send(raw("GET", upstream_->url("/ok"))));
    EXPECT_TRUE(c.read_head().starts_with("HTTP/1.1 407 "));
    EXPECT_EQ(c.read_to_close(), "");
    EXPECT_EQ(upstream_requests(), before + 2);

    // A body without a length the client can tell ends with the connection.
    ProxyConnection odd(proxy->port());
    ASSERT_TRUE(odd.send(raw("GET", upstream_->url("/odd-length"), {auth}) + raw("GET", upstream_->url("/ok"), {auth})));
    EXPECT_NE(odd.read_head().find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(odd.read_to_close(), "abcdef");
    EXPECT_EQ(upstream_requests(), before + 3);
}

// Bodies of every size reach a client that reads slowly, whole and in
// order, one after the other on one connection: what the proxy could not
// send on at once waits for the client, behind nothing that came later.
TEST_F(OutboundProxyTest, BodiesReachASlowClientWholeAndInOrderOnOneConnection)
{
    auto proxy = start({.refuse_local_hosts = false});
    const std::string auth = credentials_line(*proxy);
    ProxyConnection c(proxy->port(), 128 * 1024, 4096);
    for (std::size_t i = 0; i < VARIED_SIZES.size(); ++i) {
        const std::size_t size = VARIED_SIZES[i];
        SCOPED_TRACE(size);
        ASSERT_TRUE(c.send(raw("GET", upstream_->url("/varied/" + std::to_string(size)), {auth})));
        const std::string head = c.read_head();
        EXPECT_NE(head.find("Content-Length: " + std::to_string(size) + "\r\nConnection: keep-alive\r\n"),
                  std::string::npos)
            << head;
        const std::string body = c.read_bytes(size);
        EXPECT_EQ(body.size(), size);
        EXPECT_TRUE(body == varied_[i]);
    }
}

TEST_F(OutboundProxyTest, TunnelsConnectBothWays)
{
    auto proxy = start({.refuse_local_hosts = false});
    ProxyConnection c(proxy->port());
    ASSERT_TRUE(c.send(raw("CONNECT", "127.0.0.1:" + std::to_string(upstream_->port()), {credentials_line(*proxy)})));
    EXPECT_EQ(c.read_head(), "HTTP/1.1 200 Connection established\r\n\r\n");
    ASSERT_TRUE(c.send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
    c.end_sending();  // a half close reaches the far side; its answer still comes back
    const std::string answer = c.read_to_close();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nhello")) << answer;
}

// The one host a test can be sure is local without asking DNS is 127.0.0.1
// itself; a name of this machine that resolves there is tried when there is one.
std::optional<std::string> local_name()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || urls::is_local_host(name))
        return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0)
        return std::nullopt;
    const bool loopback = (ntohl(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr) >> 24) == 127;
    ::freeaddrinfo(found);
    return loopback ? std::optional<std::string>(name) : std::nullopt;
}

TEST_F(OutboundProxyTest, NothingReachesThisMachinesOwnServices)
{
    auto proxy = start();
    const std::string auth = credentials_line(*proxy);
    const std::string port = std::to_string(upstream_->port());
    std::vector<std::pair<std::string, std::string>> requests{
        {"GET", upstream_->url("/ok")},
        {"GET", "http://127.1:" + port + "/ok"},
        {"GET", "http://localhost:" + port + "/ok"},
        {"GET", "http://[::ffff:127.0.0.1]:" + port + "/ok"},
        {"HEAD", "http://2130706433:" + port + "/ok"},
        {"CONNECT", "127.0.0.1:" + port},
        {"CONNECT", "localhost:" + port},
        {"CONNECT", "[::1]:" + port},
        {"CONNECT", "0.0.0.0:" + port},
    };
    if (auto name = local_name()) {
        requests.push_back({"GET", "http://" + *name + ":" + port + "/ok"});
        requests.push_back({"CONNECT", *name + ":" + port});
    }
    const auto before = upstream_requests();
    for (const auto& [method, target] : requests) {
        SCOPED_TRACE(method + " " + target);
        auto reply = mirava::testing::http_exchange(proxy->port(), raw(method, target, {auth}));
        EXPECT_EQ(reply.status_line, "HTTP/1.1 403 Local Host Refused");
    }
    EXPECT_EQ(upstream_requests(), before);
}

TEST_F(OutboundProxyTest, SilentConnectionsNeverKeepOutTheOnesWithItsCredentials)
{
    auto proxy = start({.refuse_local_hosts = false, .max_connections = 2, .max_waiting_heads = 2});
    const std::string auth = credentials_line(*proxy);
    const std::string ok = raw("GET", upstream_->url("/ok"), {auth});

    // More silent connections than the waiting allowance: each newcomer
    // ends the oldest, so two are left. (An ended connection is counted
    // out before its socket closes.)
    std::vector<std::unique_ptr<ProxyConnection>> silent;
    for (int i = 0; i < 5; ++i)
        silent.push_back(std::make_unique<ProxyConnection>(proxy->port()));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(silent[i]->closed_by_peer()) << i;
    EXPECT_EQ(proxy->connections(), 2u);
    EXPECT_EQ(mirava::testing::http_exchange(proxy->port(), ok).status_line, "HTTP/1.1 200 OK");

    // The places are those of connections that showed the credentials:
    // with both held by tunnels, a third is closed unanswered, while one
    // without them still gets its 407.
    std::vector<std::unique_ptr<ProxyConnection>> tunnels;
    for (int i = 0; i < 2; ++i) {
        tunnels.push_back(std::make_unique<ProxyConnection>(proxy->port()));
        ASSERT_TRUE(tunnels.back()->send(raw("CONNECT", "127.0.0.1:" + std::to_string(upstream_->port()), {auth})));
        EXPECT_EQ(tunnels.back()->read_head(), "HTTP/1.1 200 Connection established\r\n\r\n");
    }
    EXPECT_EQ(mirava::testing::http_exchange(proxy->port(), ok).raw, "");
    EXPECT_EQ(mirava::testing::http_exchange(proxy->port(), raw("GET", "http://10.0.0.1/", {})).status_line,
              "HTTP/1.1 407 Proxy Authentication Required");

    // One tunnel ends, and its place is free again a moment later, on the
    // connection's thread.
    tunnels.back()->end_sending();
    EXPECT_EQ(tunnels.back()->read_to_close(), "");
    std::string status;
    for (int attempt = 0; attempt < 50 && status.empty(); ++attempt)
        status = mirava::testing::http_exchange(proxy->port(), ok).status_line;
    EXPECT_EQ(status, "HTTP/1.1 200 OK");
}

TEST_F(OutboundProxyTest, StopEndsTheListenerAndItsConnections)
{
    auto proxy = start();
    ProxyConnection idle(proxy->port());
    // Answered after the idle one was accepted: connections are taken in order.
    EXPECT_EQ(mirava::testing::http_exchange(proxy->port(), raw("GET", "http://10.0.0.1/", {})).status_line,
              "HTTP/1.1 407 Proxy Authentication Required");
    proxy->stop();
    EXPECT_TRUE(idle.closed_by_peer());
    EXPECT_TRUE(mirava::testing::refuses_soon(proxy->port()));
}

// One connection's code on the test's own thread, its time limits on a
// clock the test moves: on an in-memory client stream, or on a real
// loopback socket where a tunnel needs one.
class ProxyConnectionTest : public OutboundProxyTest {
protected:
    std::shared_ptr<const ProxyContext> context() const
    {
        return std::make_shared<const ProxyContext>(
            ProxyContext{{.refuse_local_hosts = false, .clock = &clock_}, basic_credentials("mirava", "s3cret"), counted_});
    }
    static std::string auth() { return "Proxy-Authorization: " + basic_credentials("mirava", "s3cret"); }

    template <class Stream>
    runtime::TaskHandle spawn(Stream client)
    {
        counted_->store(1);  // as the accept loop counts it in
        return runtime::spawn(io_.get_executor(), serve_proxy_connection(std::move(client), context()));
    }

    // What one whole exchange on an in-memory client stream leaves: whether
    // the connection ended, and what its client saw.
    std::pair<bool, mirava::testing::Seen> exchange(beast::test::stream client, std::string request)
    {
        beast::test::stream peer(io_);
        client.connect(peer);
        client.append(request);
        client.close_remote();  // the client sends nothing after its request
        client.write_size(16);  // its replies in many small writes
        auto session = spawn(std::move(client));
        const bool ended = mirava::testing::run_until(io_, [&] { return session.is_finished(); });
        return {ended, mirava::testing::seen_by(peer, io_)};
    }

    mutable ManualClock clock_;
    std::shared_ptr<std::atomic<std::size_t>> counted_ = std::make_shared<std::atomic<std::size_t>>(0);
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
};

TEST_F(ProxyConnectionTest, AHeadNotCompleteWithinASecondEndsTheConnectionWithoutAnAnswer)
{
    for (const std::string sent : {"", "GET http://10.0.0.1/ HTTP/1.1\r\nHost: 10.0.0.1\r\n"}) {
        SCOPED_TRACE(sent);
        beast::test::stream client(io_);
        beast::test::stream peer(io_);
        client.connect(peer);
        client.append(sent);
        auto session = spawn(std::move(client));
        io_.poll();
        clock_.advance(1s - 1ms);
        io_.poll();
        EXPECT_FALSE(session.is_finished());
        clock_.advance(1ms);
        io_.poll();
        EXPECT_TRUE(session.is_finished());
        const auto seen = mirava::testing::seen_by(peer, io_);
        EXPECT_TRUE(seen.closed);
        EXPECT_EQ(seen.bytes, "");
        EXPECT_EQ(counted_->load(), 0u);
        EXPECT_EQ(clock_.pending(), 0u);
    }
}

TEST_F(ProxyConnectionTest, AConnectionKeptForTheNextRequestWaitsTenSecondsForItsHead)
{
    beast::test::stream client(io_);
    beast::test::stream peer(io_);
    client.connect(peer);
    client.append(raw("GET", upstream_->url("/ok"), {auth()}));
    auto session = spawn(std::move(client));
    ASSERT_TRUE(mirava::testing::run_until(io_, [&] { return peer.str().ends_with("\r\n\r\nhello"); }));
    io_.poll();
    clock_.advance(10s - 1ms);
    io_.poll();
    EXPECT_FALSE(session.is_finished());
    clock_.advance(1ms);
    ASSERT_TRUE(mirava::testing::run_until(io_, [&] { return session.is_finished(); }));
    EXPECT_TRUE(mirava::testing::seen_by(peer, io_).closed);
    EXPECT_EQ(counted_->load(), 0u);
    EXPECT_EQ(clock_.pending(), 0u);
}

TEST_F(ProxyConnectionTest, AnswersWhatItWillNotRelay)
{
    struct Case {
        std::string request;
        std::string status_line;
    };
    const Case cases[] = {
        {"GET http://10.0.0.1/ HTTP/1.1\r\nX: " + std::string(MAX_REQUEST_HEAD_BYTES, 'x'),
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {raw("GET", "http://10.0.0.1/", {auth(), "X: " + std::string(MAX_REQUEST_HEAD_BYTES, 'x')}),
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"GET http://10.0.0.1/\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {raw("GET", "/relative", {auth()}), "HTTP/1.1 400 Bad Request"},
        {raw("CONNECT", "10.0.0.1", {auth()}), "HTTP/1.1 400 Bad Request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 40));
        const auto [ended, seen] = exchange(beast::test::stream(io_), c.request);
        ASSERT_TRUE(ended);
        EXPECT_EQ(seen.bytes.substr(0, seen.bytes.find("\r\n")), c.status_line);
        EXPECT_TRUE(seen.closed);
    }
}

TEST_F(ProxyConnectionTest, AFailedReadOrWriteAtAnyStepEndsARelayCleanly)
{
    const std::string request = raw("GET", upstream_->url("/ok"), {auth()});
    const auto [whole_ended, whole] = exchange(beast::test::stream(io_), request);
    ASSERT_TRUE(whole_ended);
    ASSERT_TRUE(whole.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << whole.bytes;
    ASSERT_TRUE(whole.bytes.ends_with("\r\n\r\nhello"));

    bool completed = false;
    for (std::size_t step = 0; step < 64 && !completed; ++step) {
        SCOPED_TRACE("failing step " + std::to_string(step));
        beast::test::fail_count fails(step);
        const auto [ended, seen] = exchange(beast::test::stream(io_, fails), request);
        ASSERT_TRUE(ended) << "the connection hangs";
        EXPECT_TRUE(seen.closed);
        EXPECT_TRUE(whole.bytes.starts_with(seen.bytes)) << "what it sent is not a beginning of its reply";
        EXPECT_EQ(counted_->load(), 0u) << "the connection is still counted";
        EXPECT_EQ(clock_.pending(), 0u) << "a time limit outlives its connection";
        completed = seen.bytes == whole.bytes;
    }
    EXPECT_TRUE(completed) << "no step count let the relay complete";
}

TEST_F(ProxyConnectionTest, ATunnelThatNothingCrossesForTheIdleLimitIsClosed)
{
    EXPECT_EQ(ProxyOptions{}.idle_timeout, 60s);
    const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
    tcp::acceptor front(io_, loopback);
    tcp::acceptor far_end(io_, loopback);
    tcp::socket client(io_);
    client.connect(front.local_endpoint());
    auto session = spawn(front.accept());
    const std::string connect = raw("CONNECT", "127.0.0.1:" + std::to_string(far_end.local_endpoint().port()), {auth()});
    asio::write(client, asio::buffer(connect));
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    ASSERT_TRUE(mirava::testing::run_until(io_, [&] { return client.available() >= established.size(); }));
    std::string answer(established.size(), '\0');
    asio::read(client, asio::buffer(answer));
    EXPECT_EQ(answer, established);
    tcp::socket far(far_end.accept());
    io_.poll();
    EXPECT_EQ(clock_.pending(), 1u);  // the idle watch
    // The tunnel's own socket is close-on-exec, as every socket of the program.
    std::size_t tunnel_sockets = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in name{};
        socklen_t size = sizeof name;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&name), &size) != 0 || name.sin_family != AF_INET ||
            ntohs(name.sin_port) != far.remote_endpoint().port())
            continue;
        ++tunnel_sockets;
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    }
    EXPECT_EQ(tunnel_sockets, 1u);

    // A byte across it at 59 s starts the limit again.
    clock_.advance(59s);
    io_.poll();
    asio::write(client, asio::buffer("x", 1));
    ASSERT_TRUE(mirava::testing::run_until(io_, [&] { return far.available() == 1; }));
    io_.poll();  // the copy takes note of its write
    clock_.advance(59s);
    io_.poll();
    EXPECT_FALSE(session.is_finished());

    // It looks every eighth of the limit: by 67.5 s after the byte it has seen.
    clock_.advance(9s);
    ASSERT_TRUE(mirava::testing::run_until(io_, [&] { return session.is_finished(); }));
    char byte = 0;
    boost::system::error_code ec;
    EXPECT_EQ(far.read_some(asio::buffer(&byte, 1), ec), 1u);  // the byte that crossed
    far.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
    client.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(counted_->load(), 0u);
    EXPECT_EQ(clock_.pending(), 0u);
}

}  // namespace
}  // namespace mirava::outbound_proxy
