#include "upnp/http_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "runtime/diagnostics_log.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/task_group.h"
#include "support/loopback_client.h"
#include "support/temp_home.h"
#include "upnp/descriptions.h"
#include "upnp/event_subscription.h"

namespace mirava::upnp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using mirava::testing::connect_loopback;
using mirava::testing::read_to_close;
using mirava::testing::tcp_state;
using mirava::testing::wait_while_established;

TEST(HttpServer, SerializesRepliesWithFixedHeaderOrder)
{
    const auto now = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 8h + 5min + 9s;
    UpnpResponse subscribe{std::string(XML_CONTENT_TYPE), "", {"SID: uuid:abc", "TIMEOUT: Second-1800"}, "OK", 200};
    EXPECT_EQ(serialize_response(subscribe, now),
              "HTTP/1.1 200 OK\r\n"
              "Content-Type: text/xml; charset=\"utf-8\"\r\n"
              "Content-Length: 0\r\n"
              "Date: Sun, 1 Mar 2026 08:05:09 +0000\r\n"
              "Server: Linux/5.10.198-android12 UPnP/1.0 BDLE+DLNA/1.0\r\n"
              "Connection: close\r\n"
              "SID: uuid:abc\r\n"
              "TIMEOUT: Second-1800\r\n"
              "\r\n");
    UpnpResponse missing{"text/plain", "Not Found", {}, "Not Found", 404};
    const auto text = serialize_response(missing, now);
    EXPECT_TRUE(text.starts_with("HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"));
    EXPECT_TRUE(text.ends_with("Connection: close\r\n\r\nNot Found"));
}

TEST(HttpServer, ReadsContentLengthStrictly)
{
    struct Case {
        const char* headers;
        std::size_t length;
    };
    const Case cases[] = {
        {"POST / HTTP/1.1\r\nContent-Length: 12", 12},
        {"POST / HTTP/1.1\r\ncontent-length:+7", 7},
        {"POST / HTTP/1.1\r\nContent-Length:  30  ", 30},
        {"POST / HTTP/1.1\r\nContent-Length: -5", 0},
        {"POST / HTTP/1.1\r\nContent-Length: 12a", 0},
        {"POST / HTTP/1.1\r\nContent-Length: ", 0},
        {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999", 0},
        {"POST / HTTP/1.1", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers);
        EXPECT_EQ(parse_content_length(c.headers), c.length);
    }
}

TEST(HttpServer, HostHeaderMustBeAnAddressLiteral)
{
    struct Case {
        const char* host_line;
        bool allowed;
    };
    const Case cases[] = {
        {"", true},  // no Host header at all
        {"Host: 192.168.1.20:8199\r\n", true},
        {"Host: 192.168.1.20\r\n", true},
        {"HOST:10.0.0.5:80\r\n", true},
        {"Host: [fe80::1]:8199\r\n", true},
        {"Host: [::1]\r\n", true},
        {"Host: \r\n", true},
        {"Host: rebound.example:8199\r\n", false},
        {"Host: localhost\r\n", false},
        {"Host: 192.168.1.20.nip.io:8199\r\n", false},
        {"Host: 3232235796:8199\r\n", false},  // a number, not a dotted literal
        {"Host: 192.168.1.20:http\r\n", false},
        {"Host: [fe80::1\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host_line);
        const std::string request = std::string("GET /description.xml HTTP/1.1\r\n") + c.host_line + "\r\n";
        EXPECT_EQ(host_header_allowed(request), c.allowed);
    }
    // Only the header block counts: a body line does not make a Host header.
    EXPECT_TRUE(host_header_allowed("POST /x HTTP/1.1\r\nContent-Length: 20\r\n\r\nHost: evil.example\r\n"));
}

// A server on 127.0.0.1 with a fresh renderer state; events are recorded.
class LoopbackServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        renderer_ = dlna::make_shared_renderer_state(rt_.executor(),
                                                     dlna::initial_renderer_state("Test & <Room>", "uuid:test-udn"));
        tcp::acceptor acceptor(rt_.executor(), tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        port_ = acceptor.local_endpoint().port();
        auto [tx, rx] = runtime::make_watch<bool>(false);
        shutdown_ = std::move(tx);
        auto callback = std::make_shared<const std::function<void(dlna::RemoteMediaEvent)>>(
            [this](dlna::RemoteMediaEvent event) {
                std::lock_guard lock(mutex_);
                events_.push_back(std::move(event));
            });
        HttpService service{renderer_, callback, tasks_, *log_, limits_};
        service.hand_offs = hand_offs_;
        server_ = tasks_->spawn(rt_.executor(), run_http_server(std::move(acceptor), std::move(service), rx),
                                "test http server");
    }
    void TearDown() override
    {
        shutdown_ = runtime::WatchSender<bool>();
        tasks_->abort_all();
        rt_.stop();
    }

    // Connects from `source`, sends the parts with a pause between them,
    // optionally closes the sending side, and reads until the server closes
    // (each receive waits 10 s at most). Empty: closed without a reply.
    std::string exchange(const std::vector<std::string>& parts, bool half_close = false,
                         const char* source = "127.0.0.1")
    {
        const int fd = connect_loopback(port_, {.source = source});
        EXPECT_GE(fd, 0);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i)
                std::this_thread::sleep_for(50ms);
            // The server may close before all is sent.
            (void)::send(fd, parts[i].data(), parts[i].size(), MSG_NOSIGNAL);
        }
        if (half_close)
            ::shutdown(fd, SHUT_WR);
        const std::string reply = read_to_close(fd);
        ::close(fd);
        return reply;
    }

    std::string renderer_current_uri()
    {
        return asio::co_spawn(
                   rt_.executor(),
                   [this]() -> asio::awaitable<std::string> { co_return (co_await renderer_->lock())->current_uri; },
                   asio::use_future)
            .get();
    }

    std::vector<dlna::RemoteMediaEvent> events()
    {
        std::lock_guard lock(mutex_);
        return events_;
    }

    // The lines logged so far, each ended by a line feed as in the file.
    std::string log_text()
    {
        std::string text;
        for (const auto& line : log_->lines())
            text += line + "\n";
        return text;
    }

    testing::TempHome home_;
    std::unique_ptr<DiagnosticsLog> log_ = DiagnosticsLog::memory();
    runtime::Runtime rt_{2};
    HttpServerLimits limits_;
    std::shared_ptr<runtime::WorkBacklog> hand_offs_;
    std::shared_ptr<runtime::TaskGroup> tasks_ = std::make_shared<runtime::TaskGroup>();
    dlna::SharedRendererState renderer_;
    runtime::WatchSender<bool> shutdown_;
    runtime::TaskHandle server_;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::vector<dlna::RemoteMediaEvent> events_;
};

std::string set_uri_request(std::string_view body)
{
    return "POST /AVTransport/control HTTP/1.1\r\nHost: 127.0.0.1:8199\r\n"
           "Content-Type: text/xml; charset=\"utf-8\"\r\n"
           "SOAPACTION: \"urn:schemas-upnp-org:service:AVTransport:1#SetAVTransportURI\"\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

constexpr std::string_view set_uri_body =
    "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
    "<u:SetAVTransportURI xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"><InstanceID>0</InstanceID>"
    "<CurrentURI>http://10.0.0.9/movie.mp4</CurrentURI><CurrentURIMetaData></CurrentURIMetaData>"
    "</u:SetAVTransportURI></s:Body></s:Envelope>";

TEST_F(LoopbackServer, ServesTheDescriptionAndCloses)
{
    const auto reply = exchange({"GET /description.xml HTTP/1.1\r\nHost: 127.0.0.1:8199\r\n\r\n"});
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos);
    const auto body = reply.substr(reply.find("\r\n\r\n") + 4);
    EXPECT_EQ(body, device_description("Test & <Room>", "uuid:test-udn"));
    EXPECT_NE(reply.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    EXPECT_NE(log_text().find("DLNA request produced no media item remote=127.0.0.1:"), std::string::npos);
}

TEST_F(LoopbackServer, ReadsABodyThatArrivesInSegments)
{
    const auto request = set_uri_request(set_uri_body);
    const auto split = request.size() - 40;
    const auto reply = exchange({request.substr(0, 30), request.substr(30, split - 30), request.substr(split)});
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_NE(reply.find("SetAVTransportURIResponse"), std::string::npos);
    const auto got = events();
    ASSERT_EQ(got.size(), 1u);
    const auto* media = std::get_if<dlna::RemoteMediaEvent::MediaItem>(&got[0].value);
    ASSERT_NE(media, nullptr);
    EXPECT_EQ(media->item.url, "http://10.0.0.9/movie.mp4");
    EXPECT_NE(log_text().find("DLNA media item accepted remote=127.0.0.1:"), std::string::npos);
}

TEST_F(LoopbackServer, WithoutContentLengthOnlyTheHeadersAreRouted)
{
    auto request = set_uri_request(set_uri_body);
    request.erase(request.find("Content-Length"), request.find("\r\n\r\n") - request.find("Content-Length") + 2);
    const auto head = request.substr(0, request.find("\r\n\r\n") + 4);
    const auto reply = exchange({head, request.substr(head.size())});
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_TRUE(events().empty());
}

TEST_F(LoopbackServer, UnreadableRequestsGetNoReply)
{
    EXPECT_EQ(exchange({"GET /description.xml HTTP/1.1\r\nUser-Agent: \xff\xfe\r\n\r\n"}), "");
    EXPECT_EQ(exchange({"POST /AVTransport/control HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n"}), "");
    EXPECT_EQ(exchange({"GET /description.xml HTTP/1.1\r\nX-Filler: " + std::string(MAX_REQUEST_BYTES, 'a')}), "");
    const auto log = log_text();
    EXPECT_NE(log.find("DLNA HTTP read failed remote=127.0.0.1:"), std::string::npos);
    // Each line says why.
    EXPECT_NE(log.find(" error=request is not valid UTF-8\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" error=request too large\n"), std::string::npos) << log;
}

TEST_F(LoopbackServer, RefusesRequestsThroughAHostName)
{
    EXPECT_EQ(exchange({"GET /description.xml HTTP/1.1\r\nHost: rebound.example:8199\r\n\r\n"}), "");
    EXPECT_TRUE(exchange({"GET /description.xml HTTP/1.1\r\n\r\n"}).starts_with("HTTP/1.1 200 OK"));
}

TEST_F(LoopbackServer, AnEmptyRequestGetsTheLoggedNotFound)
{
    const auto reply = exchange({}, true);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 404 Not Found\r\n")) << reply;
    const auto log = log_text();
    EXPECT_NE(log.find("firstLine= bytes=0 userAgent=<none> contentType=<none> soapAction=<none> callback=<none> "
                       "nt=<none> timeout=<none> sid=<none>"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("status=404"), std::string::npos);
}

TEST_F(LoopbackServer, SubscribeRepliesThenNotifiesTheCallback)
{
    tcp::acceptor listener(rt_.context(), tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    const auto callback_port = listener.local_endpoint().port();
    std::string notify;
    std::thread receiver([&] {
        timeval timeout{10, 0};
        ::setsockopt(listener.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        boost::system::error_code ec;
        tcp::socket peer(rt_.context());
        listener.accept(peer, ec);
        if (ec)
            return;
        ::setsockopt(peer.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        char buffer[4096];
        for (;;) {
            const auto n = peer.read_some(asio::buffer(buffer), ec);
            if (ec)
                break;
            notify.append(buffer, n);
        }
    });
    const auto reply = exchange({"SUBSCRIBE /RenderingControl/event HTTP/1.1\r\nHost: 127.0.0.1:8199\r\n"
                                 "CALLBACK: <http://127.0.0.1:" +
                                 std::to_string(callback_port) + "/cb>\r\nNT: upnp:event\r\n\r\n"});
    receiver.join();
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    const auto sid_at = reply.find("Connection: close\r\nSID: uuid:");
    ASSERT_NE(sid_at, std::string::npos) << reply;
    const auto sid = reply.substr(sid_at + 24, 41);
    EXPECT_TRUE(notify.starts_with("NOTIFY /cb HTTP/1.1\r\n")) << notify;
    EXPECT_NE(notify.find("SID: " + sid + "\r\n"), std::string::npos) << notify;
}

TEST_F(LoopbackServer, ServesAtMostSixtyFourConnectionsAtOnce)
{
    // From four addresses, each within its own limit.
    asio::io_context io;
    std::vector<tcp::socket> idle;
    for (std::size_t i = 0; i < MAX_CONNECTIONS; ++i) {
        idle.emplace_back(io);
        idle.back().open(tcp::v4());
        const auto source = "127.0.0." + std::to_string(1 + i / MAX_CONNECTIONS_PER_ADDRESS);
        idle.back().bind(tcp::endpoint(asio::ip::make_address_v4(source), 0));
        idle.back().connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_));
    }
    std::atomic<bool> answered{false};
    std::thread late([&] {
        const auto reply = exchange({"GET /description.xml HTTP/1.1\r\n\r\n"}, false, "127.0.0.9");
        answered = reply.starts_with("HTTP/1.1 200 OK");
    });
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(answered.load());
    idle.front().close();  // an empty request: answered, and its slot freed
    late.join();
    EXPECT_TRUE(answered.load());
}

// The same server with a short read limit.
class QuickLoopbackServer : public LoopbackServer {
protected:
    QuickLoopbackServer() { limits_.read_timeout = 300ms; }
};

TEST_F(QuickLoopbackServer, ASilentClientIsDroppedAtTheReadLimit)
{
    EXPECT_EQ(HttpServerLimits{}.read_timeout, 6s);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange({"GET /description.xml HTTP/1.1\r\n"}), "");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 290ms);
    EXPECT_LT(waited, 3s);
    EXPECT_NE(log_text().find("DLNA HTTP read failed remote=127.0.0.1:"), std::string::npos);
    EXPECT_NE(log_text().find(" error=read timed out\n"), std::string::npos);
}

// The same server with a hand-off backlog of one.
class BackloggedLoopbackServer : public LoopbackServer {
protected:
    BackloggedLoopbackServer()
    {
        hand_offs_ = std::make_shared<runtime::WorkBacklog>(1);
        limits_.hand_off_patience = 20s;
    }
};

// ... that waits for room at most 300 ms.
class ImpatientLoopbackServer : public BackloggedLoopbackServer {
protected:
    ImpatientLoopbackServer() { limits_.hand_off_patience = 300ms; }
};

TEST_F(BackloggedLoopbackServer, ACastWaitsForRoomInTheHandOffBacklog)
{
    auto held = runtime::WorkBacklog::enter(hand_offs_);
    std::string reply;
    std::thread phone([&] { reply = exchange({set_uri_request(set_uri_body)}); });
    // The renderer has taken the cast in, but neither hands it on nor
    // replies while the backlog is full.
    for (int i = 0; i < 100 && renderer_current_uri().empty(); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(renderer_current_uri(), "http://10.0.0.9/movie.mp4");
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(events().empty());
    held = {};
    phone.join();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_EQ(events().size(), 1u);
    EXPECT_EQ(log_text().find("DLNA hand-off backlog full"), std::string::npos);
}

TEST_F(ImpatientLoopbackServer, PastItsPatienceACastIsHandedOnAnyway)
{
    EXPECT_EQ(HttpServerLimits{}.hand_off_patience, 5s);
    auto held = runtime::WorkBacklog::enter(hand_offs_);
    const auto reply = exchange({set_uri_request(set_uri_body)});
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_EQ(events().size(), 1u);
    EXPECT_NE(log_text().find("DLNA hand-off backlog full remote=127.0.0.1:"), std::string::npos);
    // Requests that hand nothing on never wait.
    EXPECT_TRUE(exchange({"GET /description.xml HTTP/1.1\r\nHost: 127.0.0.1:8199\r\n\r\n"}).starts_with(
        "HTTP/1.1 200 OK\r\n"));
}

TEST_F(LoopbackServer, AfterShutdownNewConnectionsAreRefused)
{
    shutdown_.send(true);
    asio::io_context io;
    boost::system::error_code ec;
    for (int attempt = 0; attempt < 50 && !ec; ++attempt) {
        tcp::socket socket(io);
        socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_), ec);
        if (!ec)
            std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(ec, asio::error::connection_refused);
}

constexpr std::string_view description_request = "GET /description.xml HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

TEST_F(LoopbackServer, OneAddressGetsAtMostSixteenConnections)
{
    asio::io_context io;
    std::vector<tcp::socket> idle;  // each waits in its read
    for (std::size_t i = 0; i < MAX_CONNECTIONS_PER_ADDRESS; ++i) {
        idle.emplace_back(io);
        idle.back().connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_));
    }
    // The listen queue is served in order: this one comes after the sixteen.
    EXPECT_EQ(exchange({std::string(description_request)}), "");
    EXPECT_TRUE(exchange({std::string(description_request)}, false, "127.0.0.2").starts_with("HTTP/1.1 200 OK"));

    idle.front().close();  // an empty request: answered, and its slot given back
    bool served = false;
    for (int attempt = 0; attempt < 50 && !served; ++attempt) {
        served = exchange({std::string(description_request)}).starts_with("HTTP/1.1 200 OK");
        if (!served)
            std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(served);
}

TEST_F(LoopbackServer, AtMostThirtyTwoNotificationsAreInFlight)
{
    // A callback that never answers: a listener that never accepts, its one
    // queue place already taken, so that further connection attempts hang.
    const int callback = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(callback, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(callback, 0), 0);
    socklen_t length = sizeof address;
    ::getsockname(callback, reinterpret_cast<sockaddr*>(&address), &length);
    std::vector<int> fillers;
    for (int i = 0; i < 2; ++i) {
        fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        ::connect(fillers.back(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    std::this_thread::sleep_for(100ms);

    const std::string subscribe = "SUBSCRIBE /AVTransport/event HTTP/1.1\r\nHost: 127.0.0.1:8199\r\n"
                                  "CALLBACK: <http://127.0.0.1:" +
                                  std::to_string(ntohs(address.sin_port)) + "/cb>\r\nNT: upnp:event\r\n\r\n";
    const std::size_t subscriptions = MAX_NOTIFICATIONS_IN_FLIGHT + 8;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < subscriptions; ++i)
        ASSERT_TRUE(exchange({subscribe}).starts_with("HTTP/1.1 200 OK")) << i;
    const auto took = std::chrono::steady_clock::now() - start;

    std::size_t dropped = 0;
    for (const auto& line : log_->lines())
        dropped += line.starts_with("DLNA event NOTIFY failed service=AVTransport") &&
                   line.ends_with(" error=too many notifications in progress");
    // None of the first 32 can end before its 3 s connect limit.
    if (took < EVENT_CONNECT_TIMEOUT - 200ms)
        EXPECT_EQ(dropped, 8u);
    else
        EXPECT_TRUE(dropped >= 1 && dropped <= 8) << dropped;
    for (const int fd : fillers)
        ::close(fd);
    ::close(callback);
}

// The same server with a short write limit.
class QuickWriteLoopbackServer : public LoopbackServer {
protected:
    QuickWriteLoopbackServer() { limits_.write_timeout = 300ms; }
};

TEST_F(QuickWriteLoopbackServer, APeerThatDoesNotReadIsResetAtTheWriteLimit)
{
    EXPECT_EQ(HttpServerLimits{}.write_timeout, 6s);
    // Larger than what the kernel's buffers take in on loopback.
    const std::string uri = "http://10.0.0.9/" + std::string(8'000'000, 'a') + ".mp4";
    asio::co_spawn(
        rt_.executor(),
        [this, uri]() -> asio::awaitable<void> {
            auto access = co_await renderer_->lock();
            access->current_uri = uri;
        },
        asio::use_future)
        .get();

    const std::string body =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
        "<u:GetMediaInfo xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"><InstanceID>0</InstanceID>"
        "</u:GetMediaInfo></s:Body></s:Envelope>";
    const std::string request = "POST /AVTransport/control HTTP/1.1\r\nHost: 127.0.0.1:8199\r\n"
                                "SOAPACTION: \"urn:schemas-upnp-org:service:AVTransport:1#GetMediaInfo\"\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const int stalled = connect_loopback(port_, {.receive_buffer = 4096});
    ASSERT_GE(stalled, 0);
    ASSERT_EQ(::send(stalled, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    const auto waited = wait_while_established(stalled, 5s);
    EXPECT_EQ(tcp_state(stalled), TCP_CLOSE) << "reset, its unsent reply thrown away";
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 3s);
    ::close(stalled);
    EXPECT_NE(log_text().find("DLNA HTTP write timed out remote=127.0.0.1:"), std::string::npos) << log_text();
    // A reply that is read is written whole, as before.
    EXPECT_NE(exchange({request}).find(uri), std::string::npos);
}

}  // namespace
}  // namespace mirava::upnp
