/*
 * Checks a UPnP renderer's HTTP side at three levels: text functions called directly, single
 * connections on in-memory streams, and a whole listener on loopback sockets. An in-memory test
 * prepares the phone's stream, spawns the connection, polls the io_context and moves a manual
 * clock. It then judges the outcome by the phone's buffer, the recorded media events and the last
 * log lines. All of that runs on the test's own thread, so order is exact and no locks are needed.
 * The loopback tests run the server on a runtime thread instead, so events pass through a mutex
 * and tests synchronise through closed sockets, pending timers or joined threads.
 */
#include "upnp/http_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/_experimental/test/fail_count.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "runtime/diagnostics_log.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/task_group.h"
#include "support/loopback_client.h"
#include "support/manual_clock.h"
#include "support/session_streams.h"
#include "support/temp_home.h"
#include "upnp/descriptions.h"
#include "upnp/event_subscription.h"
#include "upnp/http_connection.h"

namespace mirava::upnp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using mirava::testing::connect_loopback;
using mirava::testing::ManualClock;
using mirava::testing::read_to_close;
using mirava::testing::StalledStream;
using mirava::testing::tcp_state;
using mirava::testing::wait_for_end;
using mirava::testing::wait_while_established;
using test_stream = boost::beast::test::stream;

TEST(HttpServer, SerializesRepliesWithFixedHeaderOrder)
{
    // Day, hour, minute and second all have one digit, which shows the padding: the day is written
    // as 1, the time as 08:05:09.
    const auto now = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 8h + 5min + 9s;
    // The fields are content type, body, extra headers, reason and status. An empty body still
    // gets Content-Length: 0, and the extra headers follow the fixed ones in the order given.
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
    // Content-Length is counted from the body: "Not Found" has 9 bytes. The reason in the status
    // line is a separate field that happens to hold the same words.
    EXPECT_TRUE(text.starts_with("HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"));
    EXPECT_TRUE(text.ends_with("Connection: close\r\n\r\nNot Found"));
}

// The header name matches in either case, blanks around the value are dropped and a plus sign is
// allowed. A value that is not wholly a number, is negative or overflows gives 0, the same as a
// missing header, so a caller cannot tell these apart.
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
        // Each case brings its own line end, so the empty one gives a request line followed
        // directly by the blank line, which is a request with no headers.
        const std::string request = std::string("GET /description.xml HTTP/1.1\r\n") + c.host_line + "\r\n";
        EXPECT_EQ(host_header_allowed(request), c.allowed);
    }
    // Only the header block counts: a body line does not make a Host header.
    EXPECT_TRUE(host_header_allowed("POST /x HTTP/1.1\r\nContent-Length: 20\r\n\r\nHost: evil.example\r\n"));
}

// Content-Length is computed from the body and has to stay the last header:
// WithoutContentLengthOnlyTheHeadersAreRouted cuts from it to the end of the head. The Host value
// is an address literal, so the host check lets the request through.
std::string set_uri_request(std::string_view body)
{
    return "POST /AVTransport/control HTTP/1.1\r\nHost: 127.0.0.1:8199\r\n"
           "Content-Type: text/xml; charset=\"utf-8\"\r\n"
           "SOAPACTION: \"urn:schemas-upnp-org:service:AVTransport:1#SetAVTransportURI\"\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// The CurrentURI in it is what the cast tests expect back, both as the renderer's current URI and
// as the URL of the one event handed on.
constexpr std::string_view SET_URI_BODY =
    "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
    "<u:SetAVTransportURI xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"><InstanceID>0</InstanceID>"
    "<CurrentURI>http://10.0.0.9/movie.mp4</CurrentURI><CurrentURIMetaData></CurrentURIMetaData>"
    "</u:SetAVTransportURI></s:Body></s:Envelope>";

// Needs no body and hands no media on, so it also serves as a probe of whether a new connection is
// still answered.
constexpr std::string_view DESCRIPTION_REQUEST = "GET /description.xml HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// What a cast ends as: the one media item it hands on.
std::string handed_on_url(const std::vector<RemoteMediaEvent>& events)
{
    // Any other count comes back as text such as "2 events", which equals no URL, so a failed
    // comparison prints what went wrong.
    if (events.size() != 1)
        return fmt::format("{} events", events.size());
    // get_if gives null when the event holds another alternative; that too becomes a readable
    // mismatch instead of an exception.
    const auto* media = std::get_if<RemoteMediaEvent::MediaItem>(&events[0].value);
    return media ? media->item.url : "not a media item";
}

// Whether `reply` is a whole HTTP reply: its head and all of its body.
bool whole_reply(std::string_view reply)
{
    const auto head_end = reply.find("\r\n\r\n");
    if (head_end == std::string_view::npos)
        return false;
    // The 4 is the blank line's CRLF CRLF, which find has matched, so the subtraction cannot wrap.
    // With the head ending at 100 and Content-Length: 9, the reply has to be 113 bytes long. A
    // head without a length counts as 0 and is whole only if nothing follows it.
    return reply.size() - head_end - 4 == parse_content_length(reply.substr(0, head_end));
}

// The message of the error that Beast's fail_count injects. The two sweeps over failing streams
// look for it in the log to tell an injected failure from another one.
constexpr std::string_view TEST_FAILURE = "An automatic unit test failure occurred";

// Connections on in-memory streams from the phone 10.0.0.5:50123, run on
// the test's thread with a clock the test moves, under the default limits.
// Media events are recorded; subscription ids count up from
// 00000000-0000-4000-8000-000000000001 in each service.
class Connection : public ::testing::Test {
protected:
    // Aborting only asks the remaining tasks to end; the poll lets their coroutines unwind while
    // the clock, the log and the other members still exist.
    void TearDown() override
    {
        tasks_->abort_all();
        io_.poll();
    }

    static tcp::endpoint phone() { return {asio::ip::make_address_v4("10.0.0.5"), 50123}; }

    // Renderer state, log, clock, tasks and event callback are shared by all services of a test,
    // while the subscription ids start again with each call. A test that needs state kept between
    // exchanges has to build one service and pass it to each.
    BasicHttpService<test_stream> service(NotifyConnector<test_stream> connect = no_subscriber)
    {
        BasicHttpService<test_stream> service{renderer_, on_media_, tasks_, *log_, HttpServerLimits{}, clock_,
                                              counting_ids(), std::move(connect)};
        // Taken at the time of this call, so a test that wants a backlog has to fill hand_offs_
        // before it builds the service.
        service.hand_offs = hand_offs_;
        return service;
    }

    // Runs the connection of `stream` as far as it goes without the clock.
    template <class Stream, class Notify>
    runtime::TaskHandle start(Stream stream, BasicHttpService<Notify> service)
    {
        // The connection's stream type is independent of the one its service uses for
        // notifications, so a StalledStream can run with a service made for test_stream.
        auto connection = handle_http_connection(std::move(stream), phone(), std::move(service));
        auto task = tasks_->spawn(io_.get_executor(), std::move(connection), "test connection");
        // poll runs what is ready and returns without waiting. A task that is unfinished
        // afterwards is therefore waiting for the clock, the peer or a place in a backlog.
        io_.poll();
        return task;
    }

    // Expired limits take effect in the poll, not in the clock's advance. A test that needs
    // something queued between the two calls clock_.advance directly.
    void advance(std::chrono::milliseconds by)
    {
        clock_.advance(by);
        io_.poll();
    }

    struct Exchange {
        std::string reply;  // what the phone received
        // Whether the connection was over when the poll ran out of work; false means that it still
        // waits for something.
        bool ended = false;
    };
    // Sends `request` at once, read `read_size` bytes at a time (0: as much
    // as a read takes), then ends the phone's side when `half_close`.
    Exchange exchange(std::string_view request, const BasicHttpService<test_stream>& service,
                      std::size_t read_size = 0, bool half_close = false)
    {
        test_stream renderer_end(io_), phone_end(io_);
        renderer_end.connect(phone_end);
        if (read_size)
            renderer_end.read_size(read_size);
        // The bytes lie in the renderer's input before the connection starts, so its reads find
        // them at once.
        renderer_end.append(request);
        if (half_close)
            renderer_end.close_remote();
        const auto task = start(std::move(renderer_end), service);
        // The renderer's writes collect in the phone end's input buffer, where str() shows them
        // without a read. They are copied because that view would dangle once the local stream is
        // gone.
        return {std::string(phone_end.str()), task.is_finished()};
    }
    // Builds a new service for this one exchange, so its ids and notification slots are not
    // carried over to the next.
    Exchange exchange(std::string_view request, std::size_t read_size = 0, bool half_close = false)
    {
        return exchange(request, service(), read_size, half_close);
    }

    // Works only if the state's lock is free during the poll, since the coroutine writes through a
    // reference to the local uri and has to finish before the return.
    // ACastWaitsForRoomInTheHandOffBacklog thus also shows that a waiting cast does not hold the
    // lock.
    std::string current_uri()
    {
        std::string uri;
        auto read = [](SharedRendererState renderer, std::string& out) -> asio::awaitable<void> {
            // The lock guard is a temporary, so it is released at the end of this statement, after
            // the copy is made.
            out = (co_await renderer->lock())->current_uri;
        };
        runtime::spawn(io_.get_executor(), read(renderer_, uri));
        io_.poll();
        return uri;
    }

    // Tests compare with the newest line because the log keeps everything from earlier exchanges
    // in the same test. An empty log gives an empty string.
    std::string last_line() const
    {
        const auto lines = log_->lines();
        return lines.empty() ? std::string() : lines.back();
    }
    // Counts lines, not occurrences: a line that contains the part twice adds one.
    std::size_t lines_with(std::string_view part) const
    {
        std::size_t count = 0;
        for (const auto& line : log_->lines())
            count += line.find(part) != std::string::npos;
        return count;
    }

    // The default connector fails at once, so a notification in a test that does not care about it
    // ends without the clock.
    static asio::awaitable<Result<test_stream>> no_subscriber(tcp::endpoint)
    {
        co_return make_error("test.connect", "no subscriber here");
    }
    static platform::IdSource counting_ids()
    {
        // The counter lives in the returned function, which is why every source starts at 1.
        // Padding to twelve digits completes the 8-4-4-4-12 form of a UUID.
        return [n = 0]() mutable { return fmt::format("00000000-0000-4000-8000-{:012}", ++n); };
    }

    // Runs only inside poll on the test's thread. Declared first, it is destroyed last, after the
    // members that were given its executor.
    asio::io_context io_;
    // Without outstanding work, poll would mark the io_context as stopped and later polls would
    // return at once without running anything. The guard keeps it usable for a whole test.
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    ManualClock clock_;
    std::unique_ptr<runtime::DiagnosticsLog> log_ = runtime::DiagnosticsLog::memory();
    std::shared_ptr<runtime::TaskGroup> tasks_ = std::make_shared<runtime::TaskGroup>();
    SharedRendererState renderer_ = make_shared_renderer_state(
        io_.get_executor(), initial_renderer_state("Test & <Room>", "uuid:test-udn"));
    // Needs no lock: the callback runs inside poll, on the thread that reads this.
    std::vector<RemoteMediaEvent> events_;
    MediaEventCallback on_media_ = std::make_shared<const std::function<void(RemoteMediaEvent)>>(
        [this](RemoteMediaEvent event) { events_.push_back(std::move(event)); });
    // Null unless a test sets it; casts are then handed on without waiting for room.
    std::shared_ptr<runtime::WorkBacklog> hand_offs_;
};

TEST_F(Connection, FramesARequestTheSameWhateverTheReadsCutItInto)
{
    const auto request = set_uri_request(SET_URI_BODY);
    // A read size of 1 splits every CRLF and the blank line between head and body, while 0 leaves
    // the stream's own size. The reply, the event and the log line have to come out the same for
    // all of them.
    for (const std::size_t read_size : {1, 2, 3, 7, 64, 300, 1024, 0}) {
        SCOPED_TRACE(read_size);
        // The fixture collects events over the whole test, and handed_on_url accepts exactly one.
        events_.clear();
        const auto got = exchange(request, read_size);
        ASSERT_TRUE(got.ended);
        EXPECT_TRUE(got.reply.starts_with("HTTP/1.1 200 OK\r\n")) << got.reply;
        EXPECT_NE(got.reply.find("SetAVTransportURIResponse"), std::string::npos);
        EXPECT_TRUE(whole_reply(got.reply));
        EXPECT_EQ(handed_on_url(events_), "http://10.0.0.9/movie.mp4");
        EXPECT_TRUE(last_line().starts_with("DLNA media item accepted remote=10.0.0.5:50123 ")) << last_line();
    }
}

TEST_F(Connection, WithoutContentLengthOnlyTheHeadersAreRouted)
{
    auto request = set_uri_request(SET_URI_BODY);
    // Removes the Content-Length line together with one CRLF. The CRLF of the header before it and
    // the second one of the blank line remain and still end the head.
    request.erase(request.find("Content-Length"), request.find("\r\n\r\n") - request.find("Content-Length") + 2);
    const auto head = request.substr(0, request.find("\r\n\r\n") + 4);
    // The body would come later: the reply does not wait for it.
    const auto got = exchange(head);
    EXPECT_TRUE(got.ended);
    EXPECT_TRUE(got.reply.starts_with("HTTP/1.1 200 OK\r\n")) << got.reply;
    // The action is answered, but without a body there is no URL to hand on.
    EXPECT_TRUE(events_.empty());
}

TEST_F(Connection, UnreadableRequestsGetNoReply)
{
    struct Case {
        const char* name;
        std::string request;
        const char* error;
    };
    // The large body is refused on its declared length alone: none of it is sent, and the
    // connection still ends without the clock moving. The filler header has no end and is
    // MAX_REQUEST_BYTES long by itself, so the request line and header name already take it over
    // the limit.
    const Case cases[] = {
        {"not UTF-8", "GET /description.xml HTTP/1.1\r\nUser-Agent: \xff\xfe\r\n\r\n", "request is not valid UTF-8"},
        {"declared body too large", "POST /AVTransport/control HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n",
         "request too large"},
        {"headers too large", "GET /description.xml HTTP/1.1\r\nX-Filler: " + std::string(MAX_REQUEST_BYTES, 'a'),
         "request too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = exchange(c.request);
        EXPECT_TRUE(got.ended);
        // These requests get no error status either; the connection closes and only the log tells
        // why.
        EXPECT_EQ(got.reply, "");
        EXPECT_EQ(last_line(), std::string("DLNA HTTP read failed remote=10.0.0.5:50123 error=") + c.error);
    }
}

TEST_F(Connection, RefusesRequestsThroughAHostName)
{
    const auto refused = exchange("GET /description.xml HTTP/1.1\r\nHost: rebound.example:8199\r\n\r\n");
    EXPECT_TRUE(refused.ended);
    EXPECT_EQ(refused.reply, "");
    // The log keeps the host as it was sent, port included.
    EXPECT_EQ(last_line(), "DLNA HTTP request refused remote=10.0.0.5:50123 host=rebound.example:8199");
    EXPECT_TRUE(exchange("GET /description.xml HTTP/1.1\r\n\r\n").reply.starts_with("HTTP/1.1 200 OK"));
}

TEST_F(Connection, AnEmptyRequestGetsTheLoggedNotFound)
{
    // With the phone's side closed and no bytes sent, the read ends as an empty request and not as
    // a read failure.
    const auto got = exchange("", 0, true);
    EXPECT_TRUE(got.reply.starts_with("HTTP/1.1 404 Not Found\r\n")) << got.reply;
    EXPECT_EQ(lines_with("DLNA HTTP request remote=10.0.0.5:50123 firstLine= bytes=0 userAgent=<none> "
                         "contentType=<none> soapAction=<none> callback=<none> nt=<none> timeout=<none> sid=<none>"),
              1u);
    EXPECT_EQ(last_line(), "DLNA request produced no media item remote=10.0.0.5:50123 status=404 firstLine=");
}

TEST_F(Connection, APeerIsDroppedAtTheReadLimitEvenWhileItKeepsSending)
{
    test_stream renderer_end(io_), phone_end(io_);
    renderer_end.connect(phone_end);
    const auto task = start(std::move(renderer_end), service());
    // A byte a second: the limit counts from the accept, not from the last read.
    const std::string_view request = DESCRIPTION_REQUEST;
    // Five bytes take 5 s. The 999 ms after the loop reach 5999 ms and the last one 6000 ms, the
    // read limit. A limit that began again with each byte would still have most of its time left
    // then.
    for (std::size_t i = 0; i < 5; ++i) {
        phone_end.write_some(asio::buffer(request.substr(i, 1)));
        advance(1s);
    }
    advance(999ms);
    EXPECT_FALSE(task.is_finished());
    advance(1ms);
    ASSERT_TRUE(task.is_finished());
    EXPECT_EQ(phone_end.str(), "");
    EXPECT_EQ(last_line(), "DLNA HTTP read failed remote=10.0.0.5:50123 error=read timed out");
    // No timer may outlive the connection, or it would fire later for a stream that has ended.
    EXPECT_EQ(clock_.pending(), 0u);
}

TEST_F(Connection, AReadLimitThatFallsBetweenTwoReadsStillEndsTheConnection)
{
    // Cancelled as a socket is: a cancel that finds no read under way
    // leaves the stream open for the next one.
    mirava::testing::SocketLikeStream phone_end(io_.get_executor(), "", 0);
    const auto task = start(mirava::testing::SocketLikeStream(phone_end), service());
    // The limit's call is queued before the end of the read that the byte
    // completes: the connection must not start another read after it.
    clock_.advance(6s);
    phone_end.send("G");
    io_.poll();
    ASSERT_TRUE(task.is_finished()) << "a read after the limit waits on the peer";
    EXPECT_EQ(last_line(), "DLNA HTTP read failed remote=10.0.0.5:50123 error=read timed out");
    EXPECT_EQ(clock_.pending(), 0u);
}

TEST_F(Connection, APeerThatTakesNothingIsResetAtTheWriteLimit)
{
    // The phone takes nothing of the reply; the test keeps a copy of the
    // stream to look at what the renderer does with its own.
    StalledStream phone_end(io_.get_executor(), "", 0);
    const auto task = start(StalledStream(phone_end), service());
    // The request comes late; the write limit counts from the reply's
    // first byte.
    advance(4s);
    phone_end.send(std::string(DESCRIPTION_REQUEST));
    io_.poll();
    // This is 9999 ms after the accept but 5999 ms after the request. A write limit counted from
    // the accept, or a read limit left running, would have ended the connection by now.
    advance(5999ms);
    EXPECT_FALSE(phone_end.closed());
    advance(1ms);
    EXPECT_TRUE(phone_end.closed());
    ASSERT_TRUE(task.is_finished());
    EXPECT_TRUE(last_line().starts_with("DLNA HTTP write timed out remote=10.0.0.5:50123 bytes=")) << last_line();
    EXPECT_EQ(clock_.pending(), 0u);
}

TEST_F(Connection, ACastWaitsForRoomInTheHandOffBacklog)
{
    hand_offs_ = std::make_shared<runtime::WorkBacklog>(1);
    // Takes the backlog's only place, so the cast below finds it full until held is released.
    auto held = runtime::WorkBacklog::enter(hand_offs_);
    test_stream renderer_end(io_), phone_end(io_);
    renderer_end.connect(phone_end);
    renderer_end.append(set_uri_request(SET_URI_BODY));
    const auto task = start(std::move(renderer_end), service());
    // The renderer has taken the cast in, but neither hands it on nor
    // replies while the backlog is full.
    EXPECT_EQ(current_uri(), "http://10.0.0.9/movie.mp4");
    // Stays below the 5 s for which a cast waits, so that only the freed place can let it go on.
    advance(4s);
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(phone_end.str(), "");
    // Assigning an empty value gives the place back; the waiting connection goes on in the next
    // poll, without the clock.
    held = {};
    io_.poll();
    ASSERT_TRUE(task.is_finished());
    EXPECT_TRUE(std::string(phone_end.str()).starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(handed_on_url(events_), "http://10.0.0.9/movie.mp4");
    // That line belongs to a wait that ran out, so a wait that ended in time does not log it.
    EXPECT_EQ(lines_with("DLNA hand-off backlog full"), 0u);
}

TEST_F(Connection, PastItsPatienceACastIsHandedOnAnyway)
{
    hand_offs_ = std::make_shared<runtime::WorkBacklog>(1);
    auto held = runtime::WorkBacklog::enter(hand_offs_);
    test_stream renderer_end(io_), phone_end(io_);
    renderer_end.connect(phone_end);
    renderer_end.append(set_uri_request(SET_URI_BODY));
    const auto task = start(std::move(renderer_end), service());
    // 4999 ms is just short of the limit, and the next millisecond makes the 5000 at which the
    // cast gives up waiting.
    advance(4999ms);
    EXPECT_TRUE(events_.empty());
    advance(1ms);
    ASSERT_TRUE(task.is_finished());
    // pending=1 is the place that held still occupies. The cast goes on past the full backlog and
    // is neither dropped nor refused.
    EXPECT_EQ(lines_with("DLNA hand-off backlog full remote=10.0.0.5:50123 pending=1"), 1u);
    EXPECT_EQ(handed_on_url(events_), "http://10.0.0.9/movie.mp4");
    EXPECT_TRUE(std::string(phone_end.str()).starts_with("HTTP/1.1 200 OK\r\n"));
    // Requests that hand nothing on never wait.
    EXPECT_TRUE(exchange(DESCRIPTION_REQUEST).reply.starts_with("HTTP/1.1 200 OK\r\n"));
}

// The callback URL stands in angle brackets, as UPnP eventing has it in the CALLBACK header;
// callers pass it without them.
std::string subscribe_request(std::string_view callback)
{
    return fmt::format("SUBSCRIBE /AVTransport/event HTTP/1.1\r\nHost: 10.0.0.2:8199\r\nCALLBACK: <{}>\r\n"
                       "NT: upnp:event\r\nTIMEOUT: Second-1800\r\n\r\n",
                       callback);
}

TEST_F(Connection, AtMostThirtyTwoNotificationsAreInFlight)
{
    // Subscribers that never answer the connect.
    std::size_t connects = 0;
    // The local variable hides the member function of the same name, hence this->.
    auto service = this->service([&](tcp::endpoint) -> asio::awaitable<Result<test_stream>> {
        ++connects;
        // A timer at the end of time does not expire, so only cancellation ends the wait. as_tuple
        // returns that as a value instead of throwing, and the coroutine reaches its error result.
        asio::steady_timer forever(io_, asio::steady_timer::time_point::max());
        co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return make_error("test.connect", "cancelled");
    });
    const auto subscribe = subscribe_request("http://10.0.0.5:4000/cb");
    for (std::size_t i = 0; i < MAX_NOTIFICATIONS_IN_FLIGHT + 8; ++i)
        ASSERT_TRUE(exchange(subscribe, service).reply.starts_with("HTTP/1.1 200 OK")) << i;
    // 40 subscriptions lead to 32 connects: the last 8 are turned away before the connector is
    // called, and each logs one line.
    EXPECT_EQ(connects, MAX_NOTIFICATIONS_IN_FLIGHT);
    EXPECT_EQ(lines_with(" error=too many notifications in progress"), 8u);

    // Given up at the connect limit, they leave their slots to the next.
    advance(EVENT_CONNECT_TIMEOUT);
    EXPECT_EQ(lines_with(" error=callback connect timed out"), MAX_NOTIFICATIONS_IN_FLIGHT);
    EXPECT_EQ(service.notifications->pending(), 0u);
    EXPECT_EQ(tasks_->running(), 0u);
    exchange(subscribe, service);
    // The freed slots are really usable: this subscription makes the 33rd connect.
    EXPECT_EQ(connects, MAX_NOTIFICATIONS_IN_FLIGHT + 1);
}

// Whatever read or write of its stream fails, a connection ends at once,
// logs what it should and leaves no limit running; the first n at which
// nothing fails is reached and is the whole exchange.
TEST_F(Connection, ACastEndsCleanlyWhereverItsStreamFails)
{
    const auto request = set_uri_request(SET_URI_BODY);
    bool completed = false;
    // n is the step that fails, so each round breaks the exchange one step later. The bound of 100
    // stops the loop if no round ever completes, and the check after it then fails.
    for (std::size_t n = 1; n <= 100 && !completed; ++n) {
        SCOPED_TRACE(n);
        events_.clear();
        boost::beast::test::fail_count failing(n);
        test_stream renderer_end(io_, failing), phone_end(io_);
        renderer_end.connect(phone_end);
        // Small reads and writes cut the exchange into many steps, and each of them is the point
        // of failure for some n.
        renderer_end.read_size(64);
        renderer_end.write_size(100);
        renderer_end.append(request);
        const auto task = start(std::move(renderer_end), service());
        // No clock is moved in this test, so a failed stream has to end the connection by itself
        // and not through a limit.
        ASSERT_TRUE(task.is_finished());
        EXPECT_EQ(clock_.pending(), 0u);
        const std::string reply(phone_end.str());
        // While the request is still being read, nothing has been routed yet, so there is neither
        // a reply nor an event.
        if (last_line() == "DLNA HTTP read failed remote=10.0.0.5:50123 error=" + std::string(TEST_FAILURE)) {
            EXPECT_EQ(reply, "");
            EXPECT_TRUE(events_.empty());
            continue;
        }
        // Read whole: handed on before the reply, whatever becomes of it.
        EXPECT_EQ(handed_on_url(events_), "http://10.0.0.9/movie.mp4");
        EXPECT_TRUE(last_line().starts_with("DLNA media item accepted remote=10.0.0.5:50123 ")) << last_line();
        // The expected status line is 17 bytes long. Asking whether it starts with the reply's
        // first 17 bytes also accepts a reply that was cut off inside it.
        EXPECT_TRUE(reply.empty() || std::string_view("HTTP/1.1 200 OK\r\n").starts_with(reply.substr(0, 17)));
        completed = whole_reply(reply);
    }
    EXPECT_TRUE(completed);
}

TEST_F(Connection, ASubscriptionEndsCleanlyWhereverItsStreamsFail)
{
    const auto request = subscribe_request("http://10.0.0.5:4000/cb");
    const std::string sid = "uuid:00000000-0000-4000-8000-000000000001";
    // The service's first id and the initial AVTransport event give the exact bytes that the
    // subscriber should receive.
    const auto notify = build_event_notify("/cb", "10.0.0.5", 4000, sid, initial_event_body(UpnpService::av_transport));
    bool completed = false;
    for (std::size_t n = 1; n <= 100 && !completed; ++n) {
        SCOPED_TRACE(n);
        // One count of steps over the connection's reads and writes, the
        // NOTIFY's connect and its writes.
        boost::beast::test::fail_count failing(n);
        test_stream subscriber(io_);
        // Stays empty until the connector is called, which tells a notification that was not tried
        // from one whose connect failed.
        std::optional<tcp::endpoint> asked;
        auto service = this->service([&](tcp::endpoint endpoint) -> asio::awaitable<Result<test_stream>> {
            asked = endpoint;
            boost::system::error_code ec;
            // A connect is no operation of a test stream, so it is counted by hand to take its
            // place in the same sequence of steps.
            if (failing.fail(ec))
                co_return make_error("test.connect", ec.message());
            test_stream ours(io_, failing);
            ours.connect(subscriber);
            ours.write_size(200);
            co_return std::move(ours);
        });
        // The service is moved into the connection below, so the slots are kept here for the check
        // afterwards.
        const auto slots = service.notifications;
        test_stream renderer_end(io_, failing), phone_end(io_);
        renderer_end.connect(phone_end);
        renderer_end.read_size(32);
        renderer_end.write_size(50);
        renderer_end.append(request);
        start(std::move(renderer_end), std::move(service));
        EXPECT_EQ(tasks_->running(), 0u) << "the connection or its NOTIFY is still running";
        EXPECT_EQ(clock_.pending(), 0u);
        EXPECT_EQ(slots->pending(), 0u) << "the NOTIFY kept its slot";
        const std::string reply(phone_end.str());
        if (last_line() == "DLNA HTTP read failed remote=10.0.0.5:50123 error=" + std::string(TEST_FAILURE)) {
            EXPECT_EQ(reply, "");
            EXPECT_FALSE(asked);
            continue;
        }
        // Once the request has been read, the callback is asked for even in the rounds where
        // writing the reply failed.
        ASSERT_EQ(asked, tcp::endpoint(asio::ip::make_address_v4("10.0.0.5"), 4000));
        const std::string line_start = "DLNA event NOTIFY ";
        const std::string line_end = " service=AVTransport callback=http://10.0.0.5:4000/cb sid=" + sid;
        if (last_line() == line_start + "failed" + line_end + " error=" + std::string(TEST_FAILURE))
            continue;
        // A NOTIFY that was sent means that no step failed: the reply has to be whole, and the
        // subscriber has to hold exactly the expected bytes.
        EXPECT_EQ(last_line(), line_start + "sent" + line_end);
        EXPECT_TRUE(whole_reply(reply)) << reply;
        EXPECT_NE(reply.find("\r\nSID: " + sid + "\r\n"), std::string::npos) << reply;
        EXPECT_EQ(subscriber.str(), notify);
        completed = true;
    }
    EXPECT_TRUE(completed);
}

// The whole server on 127.0.0.1, for what only a real listener shows, with
// a fresh renderer state and the connections' limits on a clock the test
// moves; events are recorded.
class LoopbackServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        renderer_ = make_shared_renderer_state(rt_.executor(),
                                               initial_renderer_state("Test & <Room>", "uuid:test-udn"));
        // Port 0 lets the system choose a free one. This constructor also starts listening, so
        // clients can connect as soon as SetUp returns, even before the first accept.
        tcp::acceptor acceptor(rt_.executor(), tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        port_ = acceptor.local_endpoint().port();
        auto [tx, rx] = runtime::make_watch<bool>(false);
        shutdown_ = std::move(tx);
        auto callback = std::make_shared<const std::function<void(RemoteMediaEvent)>>(
            [this](RemoteMediaEvent event) {
                // The callback runs on the runtime's thread while the test's thread may be reading
                // the list.
                std::lock_guard lock(mutex_);
                events_.push_back(std::move(event));
            });
        // The limits and the clock are taken from the members here, so a derived fixture has to
        // set them in its constructor, which runs before SetUp.
        HttpService service{renderer_,     callback, tasks_, *log_, limits_, *server_clock_, platform::random_uuids(),
                            connect_notify_socket};
        server_ = tasks_->spawn(rt_.executor(), run_http_server(std::move(acceptor), std::move(service), rx),
                                "test http server");
    }
    // The tasks are aborted and the runtime stopped before the members are destroyed, because the
    // server uses the log, the clock and the event list from its own thread.
    void TearDown() override
    {
        shutdown_ = runtime::WatchSender<bool>();
        tasks_->abort_all();
        rt_.stop();
    }

    // Connects from `source`, sends `request`, optionally closes the
    // sending side, and reads until the server closes (each receive waits
    // 10 s at most). Empty: closed without a reply.
    std::string exchange(std::string_view request, bool half_close = false, const char* source = "127.0.0.1")
    {
        const int fd = connect_loopback(port_, {.source = source});
        EXPECT_GE(fd, 0);
        // The server may close before all is sent.
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        if (half_close)
            ::shutdown(fd, SHUT_WR);
        // Returns only when the server closes or a receive times out, so every caller relies on
        // the server ending the connection after its reply.
        const std::string reply = read_to_close(fd);
        ::close(fd);
        return reply;
    }

    std::vector<RemoteMediaEvent> events()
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
    ManualClock clock_;
    // A pointer, so that a derived fixture can put the real clock in place of the manual one.
    runtime::Clock* server_clock_ = &clock_;
    HttpServerLimits limits_;
    std::unique_ptr<runtime::DiagnosticsLog> log_ = runtime::DiagnosticsLog::memory();
    // One thread: a connection's end gives its slot back before the next
    // accept is handled.
    runtime::Runtime rt_{1};
    std::shared_ptr<runtime::TaskGroup> tasks_ = std::make_shared<runtime::TaskGroup>();
    SharedRendererState renderer_;
    runtime::WatchSender<bool> shutdown_;
    runtime::TaskHandle server_;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::vector<RemoteMediaEvent> events_;
};

TEST_F(LoopbackServer, ServesTheDescriptionAndCloses)
{
    const auto reply = exchange(DESCRIPTION_REQUEST);
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos);
    const auto body = reply.substr(reply.find("\r\n\r\n") + 4);
    // The name with its ampersand and angle brackets goes through the server unchanged: the body
    // equals what the description builder gives for the same input.
    EXPECT_EQ(body, device_description("Test & <Room>", "uuid:test-udn"));
    EXPECT_NE(reply.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    // The client's port is chosen by the system, so the check stops at the colon.
    EXPECT_NE(log_text().find("DLNA request produced no media item remote=127.0.0.1:"), std::string::npos);
}

TEST_F(LoopbackServer, SubscribeRepliesThenNotifiesTheCallback)
{
    // Listens before the subscription is sent, so the renderer's connect finds the port open.
    tcp::acceptor listener(rt_.context(), tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    const auto callback_port = listener.local_endpoint().port();
    std::string notify;
    // A thread of its own takes the NOTIFY while the test waits for its reply. notify is filled
    // only there and read after the join, so it needs no lock.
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
        // The receiver sends no answer and reads until the stream ends, so the renderer has to
        // close its side without having got one.
        for (;;) {
            const auto n = peer.read_some(asio::buffer(buffer), ec);
            if (ec)
                break;
            notify.append(buffer, n);
        }
    });
    const auto reply = exchange(subscribe_request(fmt::format("http://127.0.0.1:{}/cb", callback_port)));
    receiver.join();
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    const auto sid_at = reply.find("Connection: close\r\nSID: uuid:");
    ASSERT_NE(sid_at, std::string::npos) << reply;
    // "Connection: close", its CRLF and "SID: " are 17 + 2 + 5 = 24 bytes. The id is "uuid:" and a
    // UUID, 5 + 36 = 41 bytes.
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
    // Each one served waits in its read, under its limit on the clock.
    ASSERT_TRUE(clock_.pending_within(MAX_CONNECTIONS));
    std::atomic<bool> answered{false};
    std::thread late([&] {
        const auto reply = exchange("GET /description.xml HTTP/1.1\r\n\r\n", false, "127.0.0.9");
        answered = reply.starts_with("HTTP/1.1 200 OK");
    });
    // Not served, the late one gets nothing however long it waits: a
    // while shows it.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(answered.load());
    idle.front().close();  // an empty request: answered, and its slot freed
    late.join();
    EXPECT_TRUE(answered.load());
}

// Unlike the overall limit, which leaves a newcomer waiting, this one closes the extra connection
// without a reply. Other addresses are still served meanwhile.
TEST_F(LoopbackServer, OneAddressGetsAtMostSixteenConnections)
{
    asio::io_context io;
    std::vector<tcp::socket> idle;  // each waits in its read
    for (std::size_t i = 0; i < MAX_CONNECTIONS_PER_ADDRESS; ++i) {
        idle.emplace_back(io);
        idle.back().connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_));
    }
    // The listen queue is served in order: this one comes after the sixteen.
    EXPECT_EQ(exchange(DESCRIPTION_REQUEST), "");
    EXPECT_TRUE(exchange(DESCRIPTION_REQUEST, false, "127.0.0.2").starts_with("HTTP/1.1 200 OK"));

    // An empty request: answered, and its slot given back as its
    // connection ends, which on the server's one thread comes before the
    // next accept.
    idle.front().shutdown(tcp::socket::shutdown_send);
    EXPECT_TRUE(wait_for_end(idle.front().native_handle(), 5000ms));
    EXPECT_TRUE(exchange(DESCRIPTION_REQUEST).starts_with("HTTP/1.1 200 OK"));
}

TEST_F(LoopbackServer, AfterShutdownNewConnectionsAreRefused)
{
    shutdown_.send(true);
    // wait() is a coroutine, so it runs on the server's executor and a future carries its end to
    // this thread. The wait matters: until the server's task is over, the port may still be
    // listening.
    auto ended = asio::co_spawn(rt_.executor(), server_.wait(), asio::use_future);
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_), ec);
    EXPECT_EQ(ec, asio::error::connection_refused);
}

// The same server on the system's clock with a short write limit: the
// reset is to come while the write waits on the stalled peer, and only
// real time lets the write get there first.
class QuickWriteLoopbackServer : public LoopbackServer {
protected:
    QuickWriteLoopbackServer()
    {
        // SetUp, which runs after this constructor, builds the service from both members. Read and
        // write limits then run in real time, so this fixture's tests do not move clock_.
        server_clock_ = &runtime::steady_clock();
        limits_.write_timeout = 300ms;
    }
};

TEST_F(QuickWriteLoopbackServer, APeerThatDoesNotReadIsReset)
{
    // Larger than what the kernel's buffers take in on loopback.
    const std::string uri = "http://10.0.0.9/" + std::string(8'000'000, 'a') + ".mp4";
    // The URI is put straight into the state because a request carrying it would be over the size
    // limit. get() blocks until it is stored, so the request below is sure to see it.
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
    // A small receive buffer keeps the peer's window narrow, so most of the reply stays on the
    // server's side and its write has to wait.
    const int stalled = connect_loopback(port_, {.receive_buffer = 4096});
    ASSERT_GE(stalled, 0);
    ASSERT_EQ(::send(stalled, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    const auto waited = wait_while_established(stalled, 5s);
    // A reset leaves the peer's socket in the closed state at once, whereas an orderly close would
    // leave it in CLOSE_WAIT.
    EXPECT_EQ(tcp_state(stalled), TCP_CLOSE) << "reset, its unsent reply thrown away";
    // The limit is 300 ms, but the peer's measurement begins after its send, a little later than
    // the write might, so 50 ms are allowed for that. The upper bound leaves room for a slow
    // machine.
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 3s);
    ::close(stalled);
    EXPECT_NE(log_text().find("DLNA HTTP write timed out remote=127.0.0.1:"), std::string::npos) << log_text();
    // A reply that is read is written whole, as before.
    EXPECT_NE(exchange(request).find(uri), std::string::npos);
}

}  // namespace
}  // namespace mirava::upnp
