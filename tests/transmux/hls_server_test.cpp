/*
 * Checks the small HTTP server that hands out an HLS playlist and its segments. The first two
 * tests need no socket: one turns request text into a routing decision, the other compares a
 * response head byte for byte. The third runs the server on a loopback port over a temporary
 * folder, sends it requests, then signals it to stop and checks that the port is closed. What the
 * server answers there follows from the routing rules together with the files that really exist.
 */
#include "transmux/hls_server.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <fstream>

#include "support/fixture_server.h"
#include "support/loopback_client.h"
#include "support/temp_home.h"

namespace mirava::transmux {
namespace {

using mirava::testing::http_exchange;
using mirava::testing::port_accepts;
using mirava::testing::run_sync;

TEST(HlsServer, RoutesRequestsByTheLastNameOnly)
{
    struct Case {
        std::string request;
        HlsReply::Kind kind;
        std::string name;
        bool head_only;
    };
    // The method is judged before the path, so OPTIONS passes for any target and a lower-case
    // "get" is refused even for a good name. For GET and HEAD the path, with the query cut off,
    // must be exactly /stream.m3u8 or /segment_, digits and .ts, with letter case kept and nothing
    // percent-decoded. An absolute URL is accepted and its scheme may be in capitals. Only a file
    // reply carries a name, so a refused path is not passed on. head_only is set for a missing
    // file too, as its 404 must also go out without a body.
    const Case cases[] = {
        {"GET /stream.m3u8?t=1 HTTP/1.1\r\nHost: x\r\n\r\n", HlsReply::file, "stream.m3u8", false},
        {"GET /segment_00003.ts HTTP/1.1\r\n\r\n", HlsReply::file, "segment_00003.ts", false},
        {"GET /segment_123456.ts?x HTTP/1.1\r\n\r\n", HlsReply::file, "segment_123456.ts", false},
        {"HEAD /stream.m3u8 HTTP/1.1\r\n\r\n", HlsReply::file, "stream.m3u8", true},
        {"GET http://127.0.0.1:9/stream.m3u8 HTTP/1.1\r\n\r\n", HlsReply::file, "stream.m3u8", false},
        {"GET HTTP://127.0.0.1:9/segment_00001.ts HTTP/1.1\r\n\r\n", HlsReply::file, "segment_00001.ts", false},
        // Only its own names at the root: nothing that merely ends like one.
        {"GET /a/b/segment_00003.ts HTTP/1.1\r\n\r\n", HlsReply::not_found, "", false},
        {"GET /any/folder/stream.m3u8 HTTP/1.1\r\n\r\n", HlsReply::not_found, "", false},
        {"GET //stream.m3u8 HTTP/1.1\r\n\r\n", HlsReply::not_found, "", false},
        {"GET http://127.0.0.1:9/a/stream.m3u8 HTTP/1.1\r\n\r\n", HlsReply::not_found, "", false},
        {"GET stream.m3u8 HTTP/1.1\r\n\r\n", HlsReply::not_found, "", false},
        {"GET /xstream.m3u8 HTTP/1.1\r\n\r\n", HlsReply::not_found, "", false},
        {"GET /segment_.ts HTTP/1.1\r\n\r\n", HlsReply::not_found, "", false},
        {"GET /segment_00a1.ts HTTP/1.1\r\n\r\n", HlsReply::not_found, "", false},
        {"GET /segment_-1.ts HTTP/1.1\r\n\r\n", HlsReply::not_found, "", false},
        {"HEAD /missing.ts HTTP/1.1\r\n\r\n", HlsReply::not_found, "", true},
        {"GET /segment_00001.TS HTTP/1.1\r\n\r\n", HlsReply::not_found, "", false},
        {"GET /Stream.m3u8 HTTP/1.1\r\n\r\n", HlsReply::not_found, "", false},
        {"GET /stream%2Em3u8 HTTP/1.1\r\n\r\n", HlsReply::not_found, "", false},
        {"GET /../../etc/passwd HTTP/1.1\r\n\r\n", HlsReply::not_found, "", false},
        {"GET /segment_..\\..\\x.ts HTTP/1.1\r\n\r\n", HlsReply::not_found, "", false},
        {"GET / HTTP/1.1\r\n\r\n", HlsReply::not_found, "", false},
        {"GET /folder/ HTTP/1.1\r\n\r\n", HlsReply::not_found, "", false},
        {"GET", HlsReply::not_found, "", false},
        {"GET /strea", HlsReply::not_found, "", false},  // a cut-off first read
        {"get /stream.m3u8 HTTP/1.1\r\n\r\n", HlsReply::method_not_allowed, "", false},
        {"POST /stream.m3u8 HTTP/1.1\r\n\r\n", HlsReply::method_not_allowed, "", false},
        {"\r\nGET /stream.m3u8 HTTP/1.1\r\n\r\n", HlsReply::method_not_allowed, "", false},
        {"OPTIONS /anything HTTP/1.1\r\n\r\n", HlsReply::options, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const auto got = route_hls_request(c.request);
        EXPECT_EQ(got.kind, c.kind);
        EXPECT_EQ(got.name, c.name);
        EXPECT_EQ(got.head_only, c.head_only);
    }
}

TEST(HlsServer, HeadHasExactlyTheSevenLines)
{
    // Compared as one string, so the order of the headers and the closing blank line count as
    // well. "Connection: close" tells the client that no second request can follow on the same
    // connection.
    EXPECT_EQ(hls_response_head("200 OK", "video/MP2T", 1234),
              "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nContent-Type: video/MP2T\r\n"
              "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET, HEAD, OPTIONS\r\n"
              "Cache-Control: no-cache\r\nConnection: close\r\n\r\n");
}

TEST(HlsServer, ServesTheFolderUntilStopped)
{
    // Declared first so that it is destroyed last: the listener, the tasks and the stop channel
    // all use its executor.
    runtime::Runtime rt(2);
    testing::TempHome home;
    // The playlist is 8 + 13 + 17 = 38 bytes, the length expected below for both GET and HEAD.
    const std::string playlist = "#EXTM3U\n#EXTINF:2.0,\nsegment_00000.ts\n";
    std::ofstream(home.path() / "stream.m3u8") << playlist;
    std::ofstream(home.path() / "segment_00000.ts") << std::string(5000, 'G');
    // This file exists, so a 404 for it shows that the name was refused. For segment_00009.ts it
    // is the other way round: the name is allowed but there is no file.
    std::ofstream(home.path() / "secret.txt") << "no";

    // The listener is bound before the server task is spawned, so the port is already known when
    // the first request is sent.
    auto listener = loopback_http::bind_loopback_listener(rt.executor());
    ASSERT_TRUE(listener);
    const auto port = listener->port;
    auto tasks = std::make_shared<runtime::TaskGroup>();
    auto [stop, receiver] = runtime::make_oneshot<bool>(rt.executor());
    // The acceptor moves into the server, whose end therefore closes the port. The task group is
    // handed over as well as being used to spawn the server, so it is held by shared pointer.
    auto server = tasks->spawn(rt.executor(),
                               serve_hls_session(std::move(listener->acceptor), home.path(), std::move(receiver), tasks));

    // length is the text of the Content-Length header and body_bytes is what really arrived. They
    // differ for HEAD, which announces the size GET would send but has no body.
    struct Case {
        std::string request;
        std::string status_line;
        std::string content_type;
        std::string length;
        std::size_t body_bytes;
    };
    // The lengths 9 and 18 match the phrases "Not Found" and "Method Not Allowed". HEAD for a
    // missing file still announces 9 and sends 0 bytes.
    const Case cases[] = {
        {"GET /stream.m3u8 HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "application/vnd.apple.mpegurl",
         std::to_string(playlist.size()), playlist.size()},
        {"GET /segment_00000.ts HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "video/MP2T", "5000", 5000},
        {"GET /x/stream.m3u8 HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "text/plain", "9", 9},
        {"HEAD /stream.m3u8 HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "application/vnd.apple.mpegurl",
         std::to_string(playlist.size()), 0},
        {"HEAD /missing.ts HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "text/plain", "9", 0},
        {"GET /segment_00009.ts HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "text/plain", "9", 9},
        {"GET /secret.txt HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "text/plain", "9", 9},
        {"get /stream.m3u8 HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "text/plain", "18", 18},
        {"OPTIONS /stream.m3u8 HTTP/1.1\r\n\r\n", "HTTP/1.1 204 No Content", "text/plain", "0", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const auto reply = http_exchange(port, c.request);
        // An incomplete reply ends the test here, as comparing its headers and body would only add
        // misleading failures.
        ASSERT_TRUE(reply.complete);
        EXPECT_EQ(reply.status_line, c.status_line);
        EXPECT_EQ(reply.header("Content-Type"), c.content_type);
        EXPECT_EQ(reply.header("Content-Length"), c.length);
        // Expected on errors and on the 204 too, so that a web page from another origin can read
        // every reply.
        EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(reply.header("Accept-Ranges"), "");
        EXPECT_EQ(reply.body.size(), c.body_bytes);
    }
    // A peer that connects and leaves gets nothing and harms nothing.
    EXPECT_EQ(http_exchange(port, "").raw, "");

    // The order matters: the signal only asks the server to end, and the port is sure to be closed
    // only once its task has been waited for. Checking the port any earlier would be a race.
    stop.send(true);
    run_sync(rt, server.wait());
    EXPECT_FALSE(port_accepts(port));
    // Ends whatever the group may still hold before the folder and the runtime go away.
    tasks->abort_all();
}

}  // namespace
}  // namespace mirava::transmux
