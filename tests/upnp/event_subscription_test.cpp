/*
 * Covers the path from a SUBSCRIBE request to the first event sent back: parsing the request, the
 * fixed event bodies, the NOTIFY text, and the sending itself. The sending tests go through
 * Notifying, which spawns send_initial_event on its own io_context and steps it with a manual
 * clock, while the connector given to start() decides what the connection does. Results are read
 * from the last log line, from the bytes the subscriber received and from the sleeps still pending
 * on the clock. start() comes first in each of them, and advance() is needed only where a time
 * limit is under test.
 */
#include "upnp/event_subscription.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <vector>

#include "runtime/task.h"
#include "support/last_line.h"
#include "support/manual_clock.h"
#include "support/session_streams.h"

namespace mirava::upnp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

TEST(EventSubscription, DecidesWhetherANotificationIsDue)
{
    struct Case {
        std::string name;
        std::string request;
        // Empty when the request must give no subscription; service is then not compared.
        std::optional<std::string> callback;
        UpnpService service = UpnpService::av_transport;
    };
    const Case cases[] = {
        {"first of two bracketed urls",
         "SUBSCRIBE /AVTransport/event HTTP/1.1\r\nCALLBACK: <http://10.0.0.3:4000/a> <http://10.0.0.3:4000/b>\r\n\r\n",
         "http://10.0.0.3:4000/a"},
        {"quoted without brackets", "subscribe /RenderingControl/event?x=1 HTTP/1.1\r\nCallback: \"HTTP://10.0.0.3/Cb\"\r\n",
         "HTTP://10.0.0.3/Cb", UpnpService::rendering_control},
        {"connection manager", "SUBSCRIBE /ConnectionManager/event HTTP/1.1\nCALLBACK: <http://10.0.0.3:1/>\n\n",
         "http://10.0.0.3:1/", UpnpService::connection_manager},
        {"https callback", "SUBSCRIBE /AVTransport/event HTTP/1.1\r\nCALLBACK: <https://10.0.0.3/>\r\n\r\n", std::nullopt},
        {"unclosed bracket", "SUBSCRIBE /AVTransport/event HTTP/1.1\r\nCALLBACK: <http://10.0.0.3/\r\n\r\n", std::nullopt},
        {"bare host", "SUBSCRIBE /AVTransport/event HTTP/1.1\r\nCALLBACK: 10.0.0.3:4000\r\n\r\n", std::nullopt},
        {"renewal without callback", "SUBSCRIBE /AVTransport/event HTTP/1.1\r\nSID: uuid:x\r\n\r\n", std::nullopt},
        {"not an event path", "SUBSCRIBE /AVTransport/control HTTP/1.1\r\nCALLBACK: <http://10.0.0.3/>\r\n\r\n",
         std::nullopt},
        {"not a subscribe", "UNSUBSCRIBE /AVTransport/event HTTP/1.1\r\nCALLBACK: <http://10.0.0.3/>\r\n\r\n",
         std::nullopt},
        {"no target", "SUBSCRIBE\r\nCALLBACK: <http://10.0.0.3/>\r\n\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sub = parse_event_subscription(c.request, "uuid:11111111-2222-4333-8444-555555555555");
        // Once this holds, a present sub means a present c.callback, so the dereference below is
        // defined.
        ASSERT_EQ(sub.has_value(), c.callback.has_value());
        if (sub) {
            EXPECT_EQ(sub->callback_url, *c.callback);
            EXPECT_EQ(sub->sid, "uuid:11111111-2222-4333-8444-555555555555");
            EXPECT_EQ(sub->service, c.service);
        }
    }
}

// LastChange carries a second XML document as text, hence the escaped markup inside it. The
// sending test below expects this same body on the wire.
const std::string AV_TRANSPORT_BODY =
    R"(<?xml version="1.0" encoding="utf-8"?><e:propertyset xmlns:e="urn:schemas-upnp-org:event-1-0"><e:property><LastChange>&lt;Event xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/AVT/&quot;&gt;&lt;InstanceID val=&quot;0&quot;&gt;&lt;TransportState val=&quot;STOPPED&quot;/&gt;&lt;TransportStatus val=&quot;OK&quot;/&gt;&lt;CurrentTransportActions val=&quot;Play,Stop,Seek&quot;/&gt;&lt;/InstanceID&gt;&lt;/Event&gt;</LastChange></e:property></e:propertyset>)";

TEST(EventSubscription, InitialEventBodiesAreFixed)
{
    EXPECT_EQ(initial_event_body(UpnpService::av_transport), AV_TRANSPORT_BODY);
    // Pins the length apart from the text: editing the function and the constant alike still fails
    // here if the size moves.
    EXPECT_EQ(initial_event_body(UpnpService::av_transport).size(), 452u);
    EXPECT_EQ(
        initial_event_body(UpnpService::rendering_control),
        R"(<?xml version="1.0" encoding="utf-8"?><e:propertyset xmlns:e="urn:schemas-upnp-org:event-1-0"><e:property><LastChange>&lt;Event xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/RCS/&quot;&gt;&lt;InstanceID val=&quot;0&quot;&gt;&lt;Volume channel=&quot;Master&quot; val=&quot;50&quot;/&gt;&lt;Mute channel=&quot;Master&quot; val=&quot;0&quot;/&gt;&lt;/InstanceID&gt;&lt;/Event&gt;</LastChange></e:property></e:propertyset>)");
    EXPECT_EQ(initial_event_body(UpnpService::rendering_control).size(), 418u);
    EXPECT_EQ(
        initial_event_body(UpnpService::connection_manager),
        R"(<?xml version="1.0" encoding="utf-8"?><e:propertyset xmlns:e="urn:schemas-upnp-org:event-1-0"><e:property><SourceProtocolInfo></SourceProtocolInfo></e:property><e:property><SinkProtocolInfo>http-get:*:video/*:*,http-get:*:audio/*:*</SinkProtocolInfo></e:property><e:property><CurrentConnectionIDs>0</CurrentConnectionIDs></e:property></e:propertyset>)");
    EXPECT_EQ(initial_event_body(UpnpService::connection_manager).size(), 350u);
}

TEST(EventSubscription, BuildsTheNotify)
{
    // The port is written out even when it is 80, and CONTENT-LENGTH counts the body alone: "<b/>"
    // is 4 bytes.
    EXPECT_EQ(build_event_notify("/cb?x=1", "10.0.0.3", 80, "uuid:abc", "<b/>"),
              "NOTIFY /cb?x=1 HTTP/1.1\r\n"
              "HOST: 10.0.0.3:80\r\n"
              "CONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n"
              "NT: upnp:event\r\n"
              "NTS: upnp:propchange\r\n"
              "SID: uuid:abc\r\n"
              "SEQ: 0\r\n"
              "CONTENT-LENGTH: 4\r\n"
              "CONNECTION: close\r\n"
              "\r\n"
              "<b/>");
}

using mirava::testing::ManualClock;
using mirava::testing::StalledStream;
using test_stream = boost::beast::test::stream;
using namespace std::chrono_literals;

constexpr std::string_view SID = "uuid:11111111-2222-4333-8444-555555555555";

// One NOTIFY on the test's thread, on a clock the test moves, on the
// `Stream` that the test's connector hands it.
template <class Stream>
class Notifying {
public:
    // Starts the NOTIFY for `callback` of the SUBSCRIBE's peer `subscriber`
    // and runs it as far as it goes without the clock.
    void start(std::string callback, std::string subscriber, NotifyConnector<Stream> connect)
    {
        // Each run is for AVTransport, which fixes the service name in the expected log lines and
        // the body in the expected NOTIFY.
        EventSubscription subscription{std::move(callback), std::string(SID), UpnpService::av_transport};
        task_ = runtime::spawn(io_.get_executor(),
                               send_initial_event(std::move(subscription), asio::ip::make_address(subscriber),
                                                  std::move(connect), clock_, *log_));
        // poll() runs whatever is ready and returns without blocking, so a NOTIFY waiting on the
        // clock is left suspended here.
        io_.poll();
    }
    void advance(std::chrono::milliseconds by)
    {
        // The clock moves first, so that poll() then runs what the new time has woken and the test
        // sees its effects on return.
        clock_.advance(by);
        io_.poll();
    }
    bool ended() const { return task_.is_finished(); }
    std::string log_line() const { return testing::last_line(*log_); }
    asio::io_context& io() { return io_; }
    ManualClock& clock() { return clock_; }

private:
    // Members are destroyed in reverse order, so task_ goes first, while the log, the clock and
    // the io_context it works with still exist.
    asio::io_context io_;
    // Without this guard, a poll() that finds no outstanding work stops the io_context, and later
    // polls would return at once without running anything.
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    ManualClock clock_;
    std::unique_ptr<runtime::DiagnosticsLog> log_ = runtime::DiagnosticsLog::memory();
    runtime::TaskHandle task_;
};

// A subscriber in memory: each connect hands out one end of a stream whose
// other end the test reads, and notes where it was asked to connect.
struct MemorySubscriber {
    explicit MemorySubscriber(asio::io_context& io) : io(io) {}

    NotifyConnector<test_stream> connector()
    {
        // The lambda holds this, so the MemorySubscriber must stay in place until the NOTIFY has
        // ended.
        return [this](tcp::endpoint endpoint) -> asio::awaitable<Result<test_stream>> {
            asked.push_back(endpoint);
            test_stream ours(io);
            // Joins the two ends: what the NOTIFY writes to ours is what received.str() returns.
            ours.connect(received);
            co_return std::move(ours);
        };
    }

    // Declared before received, whose initializer uses it.
    asio::io_context& io;
    test_stream received{io};
    std::vector<tcp::endpoint> asked;
};

TEST(EventSubscription, NotifiesTheSubscribersCallback)
{
    struct Case {
        std::string callback;
        std::string subscriber;
        std::string host;  // where it connects, as its HOST header says
        std::uint16_t port;
        std::string target;  // as the request line gives it
    };
    // Dot segments are resolved, so /cb/../notify?x=1 is requested as /notify?x=1, while percent
    // escapes stay encoded. A URL without a port connects to 80.
    const Case cases[] = {
        {"http://10.0.0.3:4000/cb/../notify?x=1", "10.0.0.3", "10.0.0.3", 4000, "/notify?x=1"},
        {"http://10.0.0.3/cb", "10.0.0.3", "10.0.0.3", 80, "/cb"},
        // An IPv4 peer seen on an IPv6 socket.
        {"http://10.0.0.3:4000/cb", "::ffff:10.0.0.3", "10.0.0.3", 4000, "/cb"},
        // The path and query go out as the subscriber wrote them.
        {"http://10.0.0.3:4000/cb%2Fx?q=%2F", "10.0.0.3", "10.0.0.3", 4000, "/cb%2Fx?q=%2F"},
        {"http://10.0.0.3:4000/%7Euser/cb%3Bx", "10.0.0.3", "10.0.0.3", 4000, "/%7Euser/cb%3Bx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.callback);
        // A new fixture for each row, so the log line, the clock and the streams belong to this
        // callback alone.
        Notifying<test_stream> notify;
        MemorySubscriber subscriber(notify.io());
        notify.start(c.callback, c.subscriber, subscriber.connector());
        // The in-memory connect and write need no time to pass, so start() alone must bring the
        // NOTIFY to its end.
        ASSERT_TRUE(notify.ended());
        EXPECT_EQ(subscriber.asked, std::vector{tcp::endpoint(asio::ip::make_address(c.host), c.port)});
        EXPECT_EQ(subscriber.received.str(), build_event_notify(c.target, c.host, c.port, SID, AV_TRANSPORT_BODY));
        // The log gives the callback as it was subscribed, not the resolved target that was
        // requested.
        EXPECT_EQ(notify.log_line(),
                  "DLNA event NOTIFY sent service=AVTransport callback=" + c.callback + " sid=" + std::string(SID));
        EXPECT_EQ(notify.clock().pending(), 0u) << "a limit outlived the NOTIFY";
    }
}

TEST(EventSubscription, RefusesCallbacksElsewhere)
{
    struct Case {
        std::string callback;
        std::string subscriber;
        std::string error;
    };
    const Case cases[] = {
        {"http://127.0.0.1:4000/", "127.0.0.2", "callback host is not the subscriber's address"},
        {"http://localhost:4000/", "127.0.0.1", "callback host is not the subscriber's address"},
        {"ftp://127.0.0.1:4000/", "127.0.0.1", "unsupported callback scheme ftp"},
        {"http:///x", "127.0.0.1", "callback URL missing host"},
        {"http://127.0.0.1:4000~/cb", "127.0.0.1", "invalid callback URL"},
        {"http://127.0.0.1:0/cb", "127.0.0.1", "invalid callback port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.callback);
        Notifying<test_stream> notify;
        MemorySubscriber subscriber(notify.io());
        notify.start(c.callback, c.subscriber, subscriber.connector());
        ASSERT_TRUE(notify.ended());
        // The callback has to be judged before the connector is called, so a refused one causes no
        // connection at all.
        EXPECT_TRUE(subscriber.asked.empty()) << "connected anyway";
        EXPECT_EQ(notify.log_line(), "DLNA event NOTIFY failed service=AVTransport callback=" + c.callback +
                                         " sid=" + std::string(SID) + " error=" + c.error);
    }
}

// A connect that only a cancel ends.
asio::awaitable<Result<test_stream>> never_connects(bool& cancelled)
{
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    // as_tuple returns the cancellation as an error code instead of throwing it, which lets the
    // next line record it.
    auto [ec] = co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    cancelled = ec == asio::error::operation_aborted;
    // This error must not reach the log: the test expects the connect limit's own message in its
    // place.
    co_return make_error("test.connect", "cancelled");
}

TEST(EventSubscription, ACallbackThatDoesNotAnswerIsGivenUpAtTheConnectLimit)
{
    Notifying<test_stream> notify;
    bool cancelled = false;
    notify.start("http://10.0.0.3:4000/cb", "10.0.0.3", [&](tcp::endpoint) { return never_connects(cancelled); });
    // One millisecond short of the limit and then the last one, so a limit that is either shorter
    // or longer fails.
    notify.advance(EVENT_CONNECT_TIMEOUT - 1ms);
    EXPECT_FALSE(notify.ended());
    notify.advance(1ms);
    ASSERT_TRUE(notify.ended());
    EXPECT_TRUE(cancelled) << "the connect was left running";
    EXPECT_TRUE(notify.log_line().ends_with(" error=callback connect timed out")) << notify.log_line();
    EXPECT_EQ(notify.clock().pending(), 0u);
}

TEST(EventSubscription, ACallbackThatTakesNothingIsGivenUpAtTheWriteLimit)
{
    Notifying<StalledStream> notify;
    // The connect itself takes a while: the write limit starts after it.
    notify.start("http://10.0.0.3:4000/cb", "10.0.0.3",
                 [&](tcp::endpoint) -> asio::awaitable<Result<StalledStream>> {
                     // Sleeps on the test's clock, so the connect finishes only when the test
                     // advances by these 2 s.
                     co_await notify.clock().sleep_for(2s);
                     co_return StalledStream(notify.io().get_executor(), "", 0);
                 });
    // Completes the connect and lets the write begin. A write limit counted from start() would
    // already have run out at 2 s + EVENT_WRITE_TIMEOUT - 1 ms, where the NOTIFY must still be
    // going.
    notify.advance(2s);
    notify.advance(EVENT_WRITE_TIMEOUT - 1ms);
    EXPECT_FALSE(notify.ended());
    notify.advance(1ms);
    ASSERT_TRUE(notify.ended());
    EXPECT_TRUE(notify.log_line().ends_with(" error=callback write timed out")) << notify.log_line();
    EXPECT_EQ(notify.clock().pending(), 0u);
}

// The program's connector, on loopback.
TEST(EventSubscription, ReportsARefusedConnection)
{
    Notifying<tcp::socket> notify;
    // Port 0 lets the system pick a free port. It is read before the close, and after the close
    // nothing listens there, so a connect to it is refused.
    tcp::acceptor closed(notify.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = closed.local_endpoint().port();
    closed.close();
    notify.start(fmt::format("http://127.0.0.1:{}/", port), "127.0.0.1", connect_notify_socket);
    // The refusal comes from the kernel: a bounded wait for it.
    for (int i = 0; i < 500 && !notify.ended(); ++i)
        notify.io().run_one_for(std::chrono::milliseconds(10));
    // The manual clock never moves in this test, so the connect limit cannot end the NOTIFY; only
    // the socket's own result can. The loop gives that about 5 s at most, 500 waits of up to 10
    // ms.
    ASSERT_TRUE(notify.ended());
    EXPECT_TRUE(notify.log_line().ends_with(" error=Connection refused")) << notify.log_line();
}

}  // namespace
}  // namespace mirava::upnp
