#include "http_client/http_client.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <cstdlib>
#include <set>

#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include "runtime/select.h"
#include "support/fixture_server.h"
#include "support/varied_file.h"
#include "urls/local_host.h"

namespace mirava::http_client {
namespace {

using namespace std::chrono_literals;
using mirava::testing::FixtureServer;
using mirava::testing::run_sync;

class HttpClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        rt_ = new runtime::Runtime(3);
        boost::json::value script = {{"routes",
                                  {{"/ok", {{"body", "hello"}, {"headers", boost::json::array{boost::json::array{"X-Twice", "a"}, boost::json::array{"X-Twice", "b"}}}}},
                                   {"/missing", {{"status", 404}, {"body", "nope"}}},
                                   {"/hop1", {{"redirect", "/hop2"}}},
                                   {"/hop2", {{"redirect", "/ok"}}},
                                   {"/loop", {{"redirect", "/loop"}}},
                                   {"/slow", {{"delay", 3}, {"body", "late"}}},
                                   {"/big", {{"body_size", 2000}}},
                                   {"/declared", {{"body", "x"}, {"content_length", 5000}}},
                                   {"/chunked", {{"body_size", 5000}, {"chunked", true}}},
                                   {"/large", {{"body_size", 3'000'000}, {"chunked", true}}},
                                   {"/unbounded", {{"body_size", 3000}, {"content_length", "none"}}},
                                   {"/live", {{"headers", {{"Content-Type", "video/x-flv"}}},
                                              {"trickle", {{"piece", 4096}, {"every", 0.01}, {"seconds", 20}}}}},
                                   {"/echo", {{"echo", true}}},
                                   {"/held", {{"body", "0123456789"}, {"hold", 20}}},
                                   {"/held-empty", {{"body", ""}, {"hold", 20}}},
                                   {"/cl/point", {{"body", "abcdef"}, {"content_length", "1.5"}}},
                                   {"/cl/negative", {{"body", "abcdef"}, {"content_length", "-1"}}},
                                   {"/cl/suffix", {{"body", "abcdef"}, {"content_length", "12a"}}},
                                   {"/cl/plus", {{"body", "abcdef"}, {"content_length", "+6"}}},
                                   {"/cl/short", {{"body", "abc"}, {"content_length", "6"}}},
                                   {"/ftp", {{"redirect", "ftp://127.0.0.1/x"}}}}}};
        auto& routes = script.as_object()["routes"].as_object();
        // Redirects in the shapes servers send them: each status, with an
        // empty, a one-byte and a longer body, the connection closed or
        // kept for a next request.
        for (const int status : REDIRECT_STATUSES)
            for (const std::size_t size : REDIRECT_BODY_BYTES)
                for (const bool keep : {false, true})
                    routes[redirect_path(status, size, keep)] = {{"status", status},
                                                                 {"redirect", "/ok"},
                                                                 {"body", std::string(size, 'r')},
                                                                 {"keep_alive", keep}};
        // Bytes that differ from one another, several times the stream's
        // buffer, framed by their length.
        auto varied = mirava::testing::make_varied_file(VARIED_BYTES, 12345);
        ASSERT_FALSE(varied.path.empty());
        varied_ = std::move(varied.bytes);
        varied_path_ = std::move(varied.path);
        routes["/varied"] = {{"body_file", varied_path_}};
        routes["/loop-kept"] = {{"redirect", "/loop-kept"}, {"body", ""}, {"keep_alive", true}};
        // The head alone (its reader has it before the body comes), then
        // exactly the stream's buffer, a stall, then the rest: the last
        // bytes come while the transfer waits for a reader that is late.
        routes["/paused-end"] = {{"body_size", PAUSED_END_BYTES},
                                 {"body_delay", 0.3},
                                 {"pause", {{"after", STREAM_BUFFER_BYTES}, {"seconds", 1}}},
                                 {"keep_alive", true}};
        // A body that stalls long past the read limit, and one whose pieces
        // keep coming for longer than it in all.
        // A little more than one read of a stream, on a connection the
        // server keeps: the head and the whole body come at once, while the
        // stream's reader still waits for the head.
        routes["/kept-small"] = {{"body_size", KEPT_SMALL_BYTES}, {"keep_alive", true}};
        routes["/stall"] = {{"body_size", 100'000}, {"pause", {{"after", 1000}, {"seconds", 6}}}};
        routes["/steady"] = {{"trickle", {{"piece", 1000}, {"every", 0.05}, {"seconds", 2.5}}}};
        server_ = new FixtureServer(*rt_, script);
    }
    static constexpr int REDIRECT_STATUSES[] = {301, 302, 307};
    static constexpr std::size_t REDIRECT_BODY_BYTES[] = {0, 1, 18};
    // What a stream holds for a reader that is late (http_client.cpp).
    static constexpr std::size_t STREAM_BUFFER_BYTES = 256 * 1024;
    static constexpr std::size_t PAUSED_END_BYTES = STREAM_BUFFER_BYTES + 50;
    static constexpr std::size_t VARIED_BYTES = 1'300'000;
    static constexpr std::size_t KEPT_SMALL_BYTES = 200'000;
    static std::string redirect_path(int status, std::size_t size, bool keep)
    {
        return "/r/" + std::to_string(status) + "/" + std::to_string(size) + (keep ? "/kept" : "/closed");
    }
    static void TearDownTestSuite()
    {
        if (!varied_path_.empty())
            ::unlink(varied_path_.c_str());
        delete server_;
        delete rt_;
    }
    static Request get(const std::string& path)
    {
        Request r;
        r.url = server_->url(path);
        return r;
    }
    static Client client(ClientOptions o = {}) { return Client(rt_->executor(), o); }

    static runtime::Runtime* rt_;
    static FixtureServer* server_;
    static std::string varied_;
    static std::string varied_path_;
};
runtime::Runtime* HttpClientTest::rt_ = nullptr;
std::string HttpClientTest::varied_;
std::string HttpClientTest::varied_path_;
FixtureServer* HttpClientTest::server_ = nullptr;

// Opens a stream and reads it to its end, counting its bytes: after `first`
// before the first read (a late reader) and `each` before every read (a slow
// one). The waits are of real time, since what the reader falls behind is a
// real socket's transfer, paced by the server's and the client's own clocks.
boost::asio::awaitable<Result<std::size_t>> count_to_end(Client c, Request r,
                                                         std::chrono::milliseconds first = std::chrono::milliseconds(0),
                                                         std::chrono::milliseconds each = std::chrono::milliseconds(0))
{
    auto stream = co_await c.open(std::move(r));
    if (!stream)
        co_return stream.error();
    if (first.count() > 0)
        co_await runtime::sleep_for(first);
    std::size_t total = 0;
    for (;;) {
        if (each.count() > 0)
            co_await runtime::sleep_for(each);
        auto piece = co_await (*stream)->read_some();
        if (!piece)
            co_return piece.error();
        if (piece->empty())
            co_return total;
        total += piece->size();
    }
}

TEST_F(HttpClientTest, FetchesBodyStatusAndHeaders)
{
    auto c = client();
    auto ok = run_sync(*rt_, c.fetch(get("/ok")));
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->head.status, 200);
    EXPECT_EQ(ok->body, "hello");
    EXPECT_EQ(ok->head.first("x-twice"), "a");
    EXPECT_EQ(ok->head.declared_length(), 5u);

    auto missing = run_sync(*rt_, c.fetch(get("/missing")));
    ASSERT_TRUE(missing);  // a status is not a transport failure
    EXPECT_EQ(missing->head.status, 404);
    EXPECT_EQ(missing->body, "nope");
}

TEST_F(HttpClientTest, FollowsRedirectsUpToTheLimit)
{
    ClientOptions two;
    two.max_redirects = 2;
    auto c = client(two);
    auto followed = run_sync(*rt_, c.fetch(get("/hop1")));
    ASSERT_TRUE(followed) << followed.error().message;
    EXPECT_EQ(followed->body, "hello");
    EXPECT_EQ(followed->head.effective_url, server_->url("/ok"));

    ClientOptions one;
    one.max_redirects = 1;
    auto too_many = run_sync(*rt_, client(one).fetch(get("/hop1")));
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().code, "http.too_many_redirects");

    auto looping = run_sync(*rt_, c.fetch_head(get("/loop")));
    ASSERT_FALSE(looping);
    EXPECT_EQ(looping.error().code, "http.too_many_redirects");

    auto other_scheme = run_sync(*rt_, c.fetch(get("/ftp")));
    EXPECT_FALSE(other_scheme);
}

// A redirect ends by its own length, as a final response does: a server
// that keeps the connection open after an empty redirect (as many CDNs and
// object stores do) must not hold the transfer until it closes.
TEST_F(HttpClientTest, EveryShapeOfRedirectIsFollowedAtOnce)
{
    auto c = client({.total_timeout = 5s});
    for (const int status : REDIRECT_STATUSES)
        for (const std::size_t size : REDIRECT_BODY_BYTES)
            for (const bool keep : {false, true}) {
                const auto path = redirect_path(status, size, keep);
                SCOPED_TRACE(path);
                auto whole = run_sync(*rt_, c.fetch(get(path)));
                ASSERT_TRUE(whole) << whole.error().message;
                EXPECT_EQ(whole->head.status, 200);
                EXPECT_EQ(whole->body, "hello");
                EXPECT_EQ(whole->head.effective_url, server_->url("/ok"));
                auto head = run_sync(*rt_, c.fetch_head(get(path)));
                ASSERT_TRUE(head) << head.error().message;
                EXPECT_EQ(head->status, 200);
                auto streamed = run_sync(*rt_, [&]() -> boost::asio::awaitable<Result<std::string>> {
                    auto body = co_await c.open(get(path));
                    if (!body)
                        co_return body.error();
                    std::string all;
                    for (;;) {
                        auto piece = co_await (*body)->read_some();
                        if (!piece)
                            co_return piece.error();
                        if (piece->empty())
                            co_return all;
                        all += *piece;
                    }
                }());
                ASSERT_TRUE(streamed) << streamed.error().message;
                EXPECT_EQ(*streamed, "hello");
            }

    // A loop of kept empty redirects ends at the limit, not at a time-out.
    auto looping = run_sync(*rt_, client({.total_timeout = 5s}).fetch(get("/loop-kept")));
    ASSERT_FALSE(looping);
    EXPECT_EQ(looping.error().code, "http.too_many_redirects");
    EXPECT_EQ(looping.error().message, "Maximum (10) redirects followed");
}

// The last bytes of a body arrive while the transfer is paused for its
// reader; the server keeps the connection. The body ends there, whole.
TEST_F(HttpClientTest, ABodyWhoseEndCameWhilePausedEndsWhole)
{
    // Late enough that the whole body has come (the server's waits are
    // 1.3 s): the stream's buffer is full and the rest waits in curl.
    auto got = run_sync(*rt_, count_to_end(client({.read_timeout = 10s}), get("/paused-end"), 2500ms));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, PAUSED_END_BYTES);
}

TEST_F(HttpClientTest, TheReadLimitIsOnEachGapOfTheBody)
{
    const ClientOptions limited{.read_timeout = 1s};
    auto started = std::chrono::steady_clock::now();
    auto stalled = run_sync(*rt_, count_to_end(client(limited), get("/stall")));
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().code, "http.timeout");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // 2.5 s of pieces 50 ms apart: never a gap near the limit.
    auto steady = run_sync(*rt_, count_to_end(client(limited), get("/steady")));
    ASSERT_TRUE(steady) << steady.error().message;
    EXPECT_GT(*steady, 0u);
}

TEST_F(HttpClientTest, TotalTimeoutEndsASlowRequest)
{
    ClientOptions o;
    o.total_timeout = 500ms;
    auto started = std::chrono::steady_clock::now();
    auto slow = run_sync(*rt_, client(o).fetch(get("/slow")));
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().code, "http.timeout");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
}

TEST_F(HttpClientTest, BodyLimitCountsDeclaredAndReadBytes)
{
    auto c = client();
    struct Case {
        const char* path;
        std::size_t limit;
        bool ok;
    };
    const Case cases[] = {
        {"/big", 2000, true},        // exactly the limit is accepted
        {"/big", 1999, false},
        {"/declared", 4999, false},  // refused on the declared length alone
        {"/chunked", 5000, true},
        {"/chunked", 4999, false},
        {"/unbounded", 2999, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.path) + " " + std::to_string(k.limit));
        auto r = run_sync(*rt_, c.fetch(get(k.path), k.limit));
        EXPECT_EQ(bool(r), k.ok);
        if (!r) {
            EXPECT_EQ(r.error().code, "http.body_too_large");
        }
    }
}

TEST_F(HttpClientTest, HeadOnlyReturnsAtTheHeadOfAnEndlessBody)
{
    auto started = std::chrono::steady_clock::now();
    auto head = run_sync(*rt_, client().fetch_head(get("/live")));
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->first("Content-Type"), "video/x-flv");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST_F(HttpClientTest, SendsHeadersInOrderAndNoEncodingOfItsOwn)
{
    auto r = get("/echo");
    r.headers = {{"User-Agent", "probe/1"}, {"Accept", "*/*"}, {"X-Last", "z"}};
    auto echoed = run_sync(*rt_, client().fetch(r));
    ASSERT_TRUE(echoed);
    auto seen = boost::json::parse(echoed->body).at("headers");
    std::vector<std::string> names;
    for (auto& h : seen.as_array())
        names.push_back(std::string(h.at(0).as_string()));
    std::vector<std::string> expected = {"Host", "User-Agent", "Accept", "X-Last"};
    EXPECT_EQ(names, expected);
}

TEST_F(HttpClientTest, NothingOfOneCallReachesTheNext)
{
    // Handles of ended transfers are used again: what a call set must be
    // gone from the next one.
    auto plain = [&] {
        auto echoed = run_sync(*rt_, client().fetch(get("/echo")));
        EXPECT_TRUE(echoed);
        return echoed ? boost::json::parse(echoed->body) : boost::json::value();
    };
    const auto before = plain();
    ASSERT_EQ(before.at("method"), "GET");
    for (int i = 0; i < 20; ++i) {
        auto head = get("/echo");
        head.method = "HEAD";
        head.headers = {{"X-Probe", "1"}, {"Range", "bytes=0-0"}};
        ASSERT_TRUE(run_sync(*rt_, client({.max_redirects = 0, .use_proxy = false}).fetch_head(head)));
        auto put = get("/echo");
        put.method = "PUT";
        put.headers = {{"X-Other", "2"}};
        ASSERT_TRUE(run_sync(*rt_, client().fetch(put)));
    }
    const auto after = plain();
    EXPECT_EQ(after.at("method"), "GET");
    EXPECT_EQ(after.at("headers"), before.at("headers"));
    // A redirect is still followed after a call that followed none.
    auto followed = run_sync(*rt_, client().fetch(get("/hop1")));
    ASSERT_TRUE(followed);
    EXPECT_EQ(followed->body, "hello");
}

TEST_F(HttpClientTest, StreamDeliversEveryByteWithBackPressure)
{
    // Larger than the stream's buffer, so reading pauses and resumes; a slow
    // reader: the transfer must wait for it, not drop data.
    auto got = run_sync(*rt_, count_to_end(client(), get("/large"), 0ms, 1ms));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, 3'000'000u);
}

// Streams read on a strand of their own (as the outbound proxy reads them),
// each of whose whole body came with its head, before its reader had the
// head: each next transfer takes the handles the one before left, yet no
// connection passes from one to the next, though the server keeps every one
// open.
TEST_F(HttpClientTest, StreamsWhoseBodyCameWithTheirHeadShareNoConnection)
{
    constexpr int STREAMS = 6;
    auto read_all = []() -> boost::asio::awaitable<Result<std::size_t>> {
        std::size_t total = 0;
        std::string piece;
        for (int i = 0; i < STREAMS; ++i) {
            const auto executor = co_await boost::asio::this_coro::executor;
            Client c(executor, {.read_timeout = 10s});
            auto stream = co_await c.open(get("/kept-small"));
            if (!stream)
                co_return stream.error();
            for (;;) {
                if (auto read = co_await (*stream)->read_into(piece); !read)
                    co_return read.error();
                if (piece.empty())
                    break;
                total += piece.size();
            }
        }
        co_return total;
    };
    auto got = run_sync(*rt_, boost::asio::co_spawn(boost::asio::make_strand(rt_->executor()), read_all(),
                                                    boost::asio::use_awaitable));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, STREAMS * KEPT_SMALL_BYTES);
    std::set<std::int64_t> ports;
    int seen = 0;
    for (const auto& r : server_->requests())
        if (r.at("path") == "/kept-small") {
            ++seen;
            ports.insert(r.at("port").as_int64());
        }
    EXPECT_EQ(seen, STREAMS);
    EXPECT_EQ(ports.size(), static_cast<std::size_t>(STREAMS));
}

// Every way of reading gives every byte once, in order, and then the end:
// a slow reader, so reading pauses and resumes many times, and a reader
// that waits with a sink taking all, half or none of each piece offered
// (what it leaves comes as the piece), on the transfer's strand and off it.
TEST_F(HttpClientTest, AStreamReadEveryWayKeepsItsBytesInOrder)
{
    enum class Way { some, into, sink };
    struct Case {
        Way way;
        bool own_strand;
        const char* name;
    };
    for (const Case c : {Case{Way::some, false, "read_some"}, Case{Way::into, false, "read_into"},
                         Case{Way::sink, true, "sink, on the transfer's strand"},
                         Case{Way::sink, false, "sink, off the transfer's strand"}}) {
        SCOPED_TRACE(c.name);
        auto read_all = [way = c.way]() -> boost::asio::awaitable<Result<std::pair<std::string, int>>> {
            const auto executor = co_await boost::asio::this_coro::executor;
            auto stream = co_await Client(executor, {.read_timeout = 10s}).open(get("/varied"));
            if (!stream)
                co_return stream.error();
            std::string all;
            std::string piece;
            int offered = 0;
            const BodyStream::Sink sink = [&](std::string_view bytes) -> std::size_t {
                const std::size_t n = std::array{bytes.size(), bytes.size() / 2, std::size_t{0}}[offered++ % 3];
                all.append(bytes.substr(0, n));
                return n;
            };
            for (;;) {
                if (way == Way::some) {
                    co_await runtime::sleep_for(1ms);
                    auto read = co_await (*stream)->read_some();
                    if (!read)
                        co_return read.error();
                    piece = std::move(*read);
                } else {
                    if (way == Way::into)
                        co_await runtime::sleep_for(1ms);
                    const auto read = co_await (*stream)->read_into(piece, way == Way::sink ? &sink : nullptr);
                    if (!read)
                        co_return read.error();
                }
                if (piece.empty())
                    co_return std::pair{std::move(all), offered};
                all += piece;
            }
        };
        auto got = c.own_strand ? run_sync(*rt_, boost::asio::co_spawn(boost::asio::make_strand(rt_->executor()),
                                                                      read_all(), boost::asio::use_awaitable))
                                : run_sync(*rt_, read_all());
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->first.size(), VARIED_BYTES);
        EXPECT_TRUE(got->first == varied_);
        if (c.way == Way::sink) {
            EXPECT_GT(got->second, 0);  // the sink was offered bytes
        }
    }
}

TEST_F(HttpClientTest, CancellingAnEndlessStreamEndsIt)
{
    auto race = [](Client c, Request r) -> boost::asio::awaitable<int> {
        auto stream = co_await c.open(std::move(r));
        if (!stream)
            co_return -1;
        auto drain = [](BodyStream* s) -> boost::asio::awaitable<void> {
            while (true) {
                auto piece = co_await s->read_some();
                if (!piece || piece->empty())
                    co_return;
            }
        };
        auto winner = co_await runtime::select(drain(stream->get()), runtime::deadline(300ms));
        co_return static_cast<int>(winner.index());
    };
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run_sync(*rt_, race(client(), get("/live"))), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST_F(HttpClientTest, AFetchLosingARaceIsAbandoned)
{
    auto race = [](Client c, Request r) -> boost::asio::awaitable<std::size_t> {
        auto winner = co_await runtime::select(c.fetch(std::move(r)), runtime::deadline(200ms));
        co_return winner.index();
    };
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run_sync(*rt_, race(client(), get("/slow"))), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);  // not the server's 3 s
}

TEST_F(HttpClientTest, ConnectionFailureIsATransportError)
{
    Request r;
    r.url = "http://127.0.0.1:1/";
    auto refused = run_sync(*rt_, client().fetch(r));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "http.transport");
    EXPECT_FALSE(refused.error().message.empty());
}

TEST_F(HttpClientTest, ALocalHostIsRefusedBeforeAnythingIsSent)
{
    const auto seen_before = server_->requests().size();
    ClientOptions guarded;
    guarded.refuse_local_hosts = true;
    for (auto url : {server_->url("/ok"), std::string("http://127.1:1/x"), std::string("not a url")}) {
        SCOPED_TRACE(url);
        Request r;
        r.url = url;
        auto refused = run_sync(*rt_, client(guarded).fetch_head(r));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, "http.local_host");
    }
    EXPECT_EQ(server_->requests().size(), seen_before);
    EXPECT_TRUE(run_sync(*rt_, client().fetch(get("/ok"))));  // only when asked to
}

TEST_F(HttpClientTest, TheBodyIsFramedByAPlainLengthOnly)
{
    struct Case {
        std::string path;
        std::optional<std::uint64_t> declared;
        std::optional<std::string> body;  // nothing: the fetch fails
    };
    const Case cases[] = {
        {"/cl/point", std::nullopt, "abcdef"},  // not a length: the body runs to the close
        {"/cl/negative", std::nullopt, "abcdef"},
        {"/cl/suffix", std::nullopt, "abcdef"},
        {"/cl/plus", 6, "abcdef"},
        {"/cl/short", 6, std::nullopt},  // the connection ended three bytes early
        {"/held", 10, "0123456789"},     // the length ends it; the server keeps the connection
        {"/held-empty", 0, ""},
    };
    auto c = client({.total_timeout = 5s});
    for (const auto& k : cases) {
        SCOPED_TRACE(k.path);
        auto whole = run_sync(*rt_, c.fetch(get(k.path)));
        auto streamed = run_sync(*rt_, [&]() -> boost::asio::awaitable<Result<std::string>> {
            auto body = co_await c.open(get(k.path));
            if (!body)
                co_return body.error();
            EXPECT_EQ((*body)->head().declared_length(), k.declared);
            std::string all;
            for (;;) {
                auto piece = co_await (*body)->read_some();
                if (!piece)
                    co_return piece.error();
                if (piece->empty())
                    co_return all;
                all += *piece;
            }
        }());
        if (!k.body) {
            EXPECT_FALSE(whole);
            EXPECT_FALSE(streamed);
            continue;
        }
        ASSERT_TRUE(whole) << whole.error().message;
        ASSERT_TRUE(streamed) << streamed.error().message;
        EXPECT_EQ(whole->body, *k.body);
        EXPECT_EQ(*streamed, *k.body);
    }
}

// A name that is not local by its text but resolves to this machine (as a
// rebinding DNS answer would): the connection itself is refused.
TEST_F(HttpClientTest, ANameThatResolvesToALocalAddressIsRefusedAtTheConnection)
{
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    std::optional<std::string> local_name;
    for (std::string candidate : {std::string(name), std::string("ip6-localhost"), std::string("ip6-loopback")}) {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (candidate.empty() || urls::is_local_host(candidate) || ::getaddrinfo(candidate.c_str(), nullptr, &hints, &found) != 0)
            continue;
        const bool v4 = found->ai_family == AF_INET;
        const bool loopback =
            v4 ? (ntohl(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr) >> 24) == 127
               : IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr);
        ::freeaddrinfo(found);
        if (loopback && v4) {
            local_name = candidate;
            break;
        }
    }
    if (!local_name)
        GTEST_SKIP() << "no host name of this machine resolves to 127.0.0.0/8 here";
    const std::string url = "http://" + *local_name + ":" + std::to_string(server_->port()) + "/ok";
    Request r;
    r.url = url;
    const auto seen_before = server_->requests().size();
    auto refused = run_sync(*rt_, client({.refuse_local_hosts = true}).fetch(r));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "http.local_host");
    EXPECT_EQ(server_->requests().size(), seen_before);
    auto allowed = run_sync(*rt_, client().fetch(r));
    ASSERT_TRUE(allowed) << allowed.error().message;  // the name does reach the server
    EXPECT_EQ(allowed->body, "hello");
}

TEST(LocalHosts, AreReadAsLibcurlReadsTheUrl)
{
    struct Case {
        std::string_view url;
        bool local;
    };
    const Case cases[] = {
        {"http://127.0.0.1:7777/x", true},
        {"http://127.254.3.9/", true},
        {"http://0.0.0.0:8199/", true},
        {"http://0/", true},
        {"http://169.254.169.254/latest", true},
        {"http://2130706433/", true},          // decimal
        {"http://0x7f.0.0.1/", true},          // hex
        {"http://0177.0.0.1/", true},          // octal
        {"http://127.1/", true},               // short form
        {"http://localhost/", true},
        {"HTTP://LocalHost.:80/", true},
        {"http://cam.localhost/", true},
        {"http://user:pw@127.0.0.1/", true},
        {"http://[::1]:7777/", true},
        {"http://[0:0:0:0:0:0:0:1]/", true},
        {"http://[::]/", true},
        {"http://[fe80::1%25eth0]/", true},
        {"http://[febf::1]/", true},
        {"http://[::ffff:127.0.0.1]/", true},
        {"http://[::ffff:a9fe:a9fe]/", true},  // mapped 169.254.169.254
        {"rtmp://127.0.0.1/live/room", true},
        {"file:///home/user/clip.mp4", true},
        {"http://10.0.0.9/clip.mp4", false},
        {"http://192.168.1.20:8080/live.m3u8", false},
        {"http://128.0.0.1/", false},
        {"http://169.255.0.1/", false},
        {"http://[fec0::1]/", false},
        {"http://[::ffff:10.0.0.9]/", false},
        {"http://[2001:db8::1]/", false},
        {"http://localhost.example.com/", false},
        {"http://mylocalhost/", false},
        {"https://cdn.example.com/v/index.m3u8", false},
        {"not a url", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.url));
        EXPECT_EQ(names_local_host(c.url), c.local);
    }
}

TEST(StatusWithReason, UsesStandardPhrases)
{
    EXPECT_EQ(status_with_reason(404), "404 Not Found");
    EXPECT_EQ(status_with_reason(503), "503 Service Unavailable");
    EXPECT_EQ(status_with_reason(799), "799 <unknown status code>");
}

}  // namespace
}  // namespace mirava::http_client
