#include "upnp/event_subscription.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "support/last_line.h"

namespace mirava::upnp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

TEST(EventSubscription, DecidesWhetherANotificationIsDue)
{
    struct Case {
        std::string name;
        std::string request;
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
        ASSERT_EQ(sub.has_value(), c.callback.has_value());
        if (sub) {
            EXPECT_EQ(sub->callback_url, *c.callback);
            EXPECT_EQ(sub->sid, "uuid:11111111-2222-4333-8444-555555555555");
            EXPECT_EQ(sub->service, c.service);
        }
    }
}

const std::string av_transport_body =
    R"(<?xml version="1.0" encoding="utf-8"?><e:propertyset xmlns:e="urn:schemas-upnp-org:event-1-0"><e:property><LastChange>&lt;Event xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/AVT/&quot;&gt;&lt;InstanceID val=&quot;0&quot;&gt;&lt;TransportState val=&quot;STOPPED&quot;/&gt;&lt;TransportStatus val=&quot;OK&quot;/&gt;&lt;CurrentTransportActions val=&quot;Play,Stop,Seek&quot;/&gt;&lt;/InstanceID&gt;&lt;/Event&gt;</LastChange></e:property></e:propertyset>)";

TEST(EventSubscription, InitialEventBodiesAreFixed)
{
    EXPECT_EQ(initial_event_body(UpnpService::av_transport), av_transport_body);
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

// Runs one send against a loopback listener and returns what it received
// (empty when nothing connected within the bound).
struct SendOutcome {
    std::string received;
    std::string log_line;
};

SendOutcome send_to_listener(std::string callback_template, std::string subscriber, bool listen = true)
{
    auto log = DiagnosticsLog::memory();
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    if (!listen)
        acceptor.close();
    std::string callback = callback_template;
    if (auto at = callback.find("{port}"); at != std::string::npos)
        callback.replace(at, 6, std::to_string(port));

    SendOutcome outcome;
    bool sender_done = false;
    asio::co_spawn(
        io,
        [](EventSubscription sub, asio::ip::address peer, DiagnosticsLog* log, bool* done) -> asio::awaitable<void> {
            co_await send_initial_event(std::move(sub), peer, *log);
            *done = true;
        }(EventSubscription{callback, "uuid:11111111-2222-4333-8444-555555555555", UpnpService::av_transport},
          asio::ip::make_address(subscriber), log.get(), &sender_done),
        asio::detached);
    if (listen) {
        asio::co_spawn(
            io,
            [](tcp::acceptor* a, std::string* out) -> asio::awaitable<void> {
                auto [ec, socket] = co_await a->async_accept(asio::as_tuple(asio::use_awaitable));
                if (ec)
                    co_return;
                std::string buffer;
                co_await asio::async_read(socket, asio::dynamic_buffer(buffer), asio::as_tuple(asio::use_awaitable));
                *out = buffer;
            }(&acceptor, &outcome.received),
            asio::detached);
    }
    // Bounded: the sender gives up within its own 3 s + 3 s limits.
    for (int i = 0; i < 100 && !(sender_done && (!listen || !outcome.received.empty() || i > 20)); ++i)
        io.run_for(std::chrono::milliseconds(50));
    acceptor.close();
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(sender_done);
    outcome.log_line = testing::last_line(*log);
    return outcome;
}

TEST(EventSubscription, NotifiesALoopbackSubscriber)
{
    auto outcome = send_to_listener("http://127.0.0.1:{port}/cb/../notify?x=1", "127.0.0.1");
    const std::string port_text = outcome.log_line.substr(outcome.log_line.find("127.0.0.1:") + 10, 5);
    EXPECT_EQ(outcome.received, "NOTIFY /notify?x=1 HTTP/1.1\r\n"
                                "HOST: 127.0.0.1:" +
                                    port_text.substr(0, port_text.find('/')) +
                                    "\r\n"
                                    "CONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n"
                                    "NT: upnp:event\r\nNTS: upnp:propchange\r\n"
                                    "SID: uuid:11111111-2222-4333-8444-555555555555\r\nSEQ: 0\r\n"
                                    "CONTENT-LENGTH: 452\r\nCONNECTION: close\r\n\r\n" +
                                    av_transport_body);
    EXPECT_TRUE(outcome.log_line.starts_with("DLNA event NOTIFY sent service=AVTransport callback=http://127.0.0.1:"));
    EXPECT_TRUE(outcome.log_line.ends_with("/cb/../notify?x=1 sid=uuid:11111111-2222-4333-8444-555555555555"));
}

TEST(EventSubscription, TheCallbackPathGoesOutAsTheSubscriberWroteIt)
{
    for (const std::string path : {"/cb%2Fx?q=%2F", "/%7Euser/cb%3Bx"}) {
        SCOPED_TRACE(path);
        auto outcome = send_to_listener("http://127.0.0.1:{port}" + path, "127.0.0.1");
        EXPECT_TRUE(outcome.received.starts_with("NOTIFY " + path + " HTTP/1.1\r\n")) << outcome.received;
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
        {"http://127.0.0.1:{port}/", "127.0.0.2", "callback host is not the subscriber's address"},
        {"http://localhost:{port}/", "127.0.0.1", "callback host is not the subscriber's address"},
        {"ftp://127.0.0.1:{port}/", "127.0.0.1", "unsupported callback scheme ftp"},
        {"http:///x", "127.0.0.1", "callback URL missing host"},
        {"http://127.0.0.1:{port}~/cb", "127.0.0.1", "invalid callback URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.callback);
        auto outcome = send_to_listener(c.callback, c.subscriber);
        EXPECT_EQ(outcome.received, "");
        EXPECT_TRUE(outcome.log_line.starts_with("DLNA event NOTIFY failed service=AVTransport callback="));
        EXPECT_TRUE(outcome.log_line.ends_with(" sid=uuid:11111111-2222-4333-8444-555555555555 error=" + c.error))
            << outcome.log_line;
    }
}

TEST(EventSubscription, ReportsARefusedConnection)
{
    auto outcome = send_to_listener("http://127.0.0.1:{port}/", "127.0.0.1", false);
    EXPECT_TRUE(outcome.log_line.ends_with("error=Connection refused")) << outcome.log_line;
}

}  // namespace
}  // namespace mirava::upnp
