/*
 * Runs whole sessions over real loopback sockets: a test opens a file or http URL, takes the id
 * and port from the prepared session, sends raw HTTP to that port and checks the reply. File
 * sessions serve one file from disk, and proxy sessions relay a fixture upstream whose request log
 * shows what was really fetched. The session object must stay alive while requests are made,
 * because its stop sender ends the server when it is used or dropped.
 */
#include "local_media/local_media_session.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "local_media/http_reply.h"
#include "local_media/local_media_servers.h"
#include "support/fixture_server.h"
#include "support/loopback_client.h"
#include "support/task_wait.h"
#include "support/temp_home.h"
#include "support/test_media.h"

namespace mirava::local_media {
namespace {

namespace fs = std::filesystem;
using mirava::testing::FixtureServer;
using mirava::testing::http_exchange;
using json = boost::json::value;

// The body of a chunked reply; "<bad framing>" unless every size line is
// upper-case hexadecimal and the body ends with the last chunk.
std::string dechunk(std::string_view framed)
{
    // For "3\r\nabc\r\n0\r\n\r\n" the first pass appends "abc", the second reads size 0, and the
    // "\r\n" left over ends the body.
    std::string body;
    for (;;) {
        const auto eol = framed.find("\r\n");
        if (eol == std::string_view::npos)
            return "<bad framing>";
        const std::string size_text(framed.substr(0, eol));
        // This check comes before the conversion because std::stoul would accept a sign, leading
        // blanks or a 0x prefix, and throws when there are no digits.
        if (size_text.empty() || size_text.find_first_not_of("0123456789ABCDEF") != std::string::npos)
            return "<bad framing>";
        const std::size_t size = std::stoul(size_text, nullptr, 16);
        framed.remove_prefix(eol + 2);
        // Only the closing blank line may follow the last chunk, so trailers or surplus bytes
        // count as bad framing.
        if (size == 0)
            return framed == "\r\n" ? body : "<bad framing>";
        // The length is tested first because substr throws when its start lies past the end of the
        // view.
        if (framed.size() < size + 2 || framed.substr(size, 2) != "\r\n")
            return "<bad framing>";
        body.append(framed.substr(0, size));
        framed.remove_prefix(size + 2);
    }
}

// Each test gets its own runtime, task group and home directory. Sessions opened through the
// fixture run their servers in that one task group, which is how a test can later wait for them to
// end.
class LocalMediaTest : public ::testing::Test {
protected:
    LocalMediaTest() : rt_(3), tasks_(std::make_shared<runtime::TaskGroup>()) {}
    // Runs before any member is destroyed, so servers a test left running are told to end while
    // the runtime still exists.
    ~LocalMediaTest() override { tasks_->abort_all(); }

    // The upstreams here are fixture servers on 127.0.0.1, so the relay's
    // refusal of local hosts is off unless a test asks for it.
    Result<LocalMediaSession> open(std::string url, bool refuse_local_hosts = false, LocalMediaContext context = {})
    {
        return open_local_media_session(rt_.executor(), tasks_, url, refuse_local_hosts, std::move(context));
    }

    static std::uint16_t port_of(const std::string& playback_url)
    {
        // The match refers into playback_url and not to a copy. If the URL has no such port, m[1]
        // is empty and std::stoi throws, which fails the test.
        std::smatch m;
        std::regex_search(playback_url, m, std::regex(R"(127\.0\.0\.1:(\d+)/)"));
        return static_cast<std::uint16_t>(std::stoi(m[1]));
    }

    // A stopped session's server ends, and its listener with it, once its
    // connections have.
    void expect_closed(std::uint16_t port)
    {
        // The tasks are awaited first, since the port may go on accepting until the server has
        // ended. The wait covers the whole group, so other sessions of the same test must have
        // been stopped as well.
        EXPECT_TRUE(testing::tasks_end_within(rt_, tasks_));
        EXPECT_FALSE(testing::port_accepts(port));
    }

    // Members are destroyed in reverse order, so the home directory object outlives the runtime
    // whose tasks read files in it.
    testing::TempHome home_;
    runtime::Runtime rt_;
    std::shared_ptr<runtime::TaskGroup> tasks_;
};

TEST_F(LocalMediaTest, PreparationErrors)
{
    // A directory with a media name exists on disk, which separates "not a playable file" from
    // "not found".
    fs::create_directory(home_.path() / "folder.mp4");
    struct Case {
        std::string url;
        std::string error;
    };
    // The scheme is matched in lower case only, so "FILE:" is refused like any foreign scheme.
    // "%2." and "%zz" are broken escapes, while "%FF" decodes properly to a byte that UTF-8 never
    // uses and so fails at a later step.
    const Case cases[] = {
        {"FILE:///tmp/a.mp4", "Only local file URLs can be prepared for local playback."},
        {"rtmp://host/a.mp4", "Only local file URLs can be prepared for local playback."},
        {"file:///tmp/a%2.mp4", "Invalid percent-encoded file URL."},
        {"file:///tmp/a%zz.mp4", "Invalid percent-encoded file URL."},
        {"file:///tmp/a%FF.mp4", "The file URL is not valid UTF-8."},
        {"file://" + (home_.path() / "folder.mp4").string(), "The selected download is not a playable file."},
        {"file://" + (home_.path() / "missing.mp4").string(), "No such file or directory (os error 2)"},
        {"file:///C:", "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto session = open(c.url);
        // Must be fatal, because the next line reads the error, which exists only when opening
        // failed.
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error().message, c.error);
    }
    // Checked after all cases: a failed preparation must not leave a listener behind.
    EXPECT_EQ(testing::own_listening_sockets(), 0u);
}

TEST_F(LocalMediaTest, FileSessionAnswersTheRangeTable)
{
    // The letters repeat every 26 bytes, so a slice that is off by one no longer matches. Byte
    // 1000, for example, is 'm', as 1000 % 26 is 12.
    std::string bytes;
    for (int i = 0; i < 4096; ++i)
        bytes.push_back(static_cast<char>('a' + i % 26));
    const fs::path file = home_.path() / "a b+c.mp4";
    // The temporary stream closes at the end of this statement, so all 4096 bytes are written
    // before the session opens the file.
    std::ofstream(file, std::ios::binary) << bytes;

    // "%20" decodes to a blank, "+" stays a plus, and the query and fragment are not part of the
    // path. The playback URL below encodes the name afresh, so the plus comes out as "%2B".
    auto session = open("file://" + home_.path().string() + "/a%20b+c.mp4?t=5#x");
    ASSERT_TRUE(session) << session.error().message;
    const auto& id = session->prepared.id;
    const auto port = port_of(session->prepared.playback_url);
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(session->prepared.playback_url,
              "http://127.0.0.1:" + std::to_string(port) + "/media/" + id + "/a%20b%2Bc.mp4");

    struct Case {
        std::string method_and_path;
        std::string range_line;  // a whole header line, or ""
        std::string status;
        std::string length;
        std::string content_range;
        std::string body;
    };
    // The name here is deliberately not the file's own: only the id picks the file, and what
    // follows its slash is ignored.
    const std::string media = "/media/" + id + "/clip.mp4";
    // Lengths follow from inclusive ranges: "bytes=1000-" gives 4096 - 1000 = 3096. HEAD reports
    // the length GET would have but sends no body, so its 404 still says 9, the size of "Not
    // Found". The id without a slash after it is not a match.
    const Case cases[] = {
        {"GET " + media, "", "200 OK", "4096", "", bytes},
        {"GET " + media, "Range: bytes=0-1023\r\n", "206 Partial Content", "1024", "bytes 0-1023/4096", bytes.substr(0, 1024)},
        {"GET " + media, "RANGE :  bytes=1000- \r\n", "206 Partial Content", "3096", "bytes 1000-4095/4096", bytes.substr(1000)},
        {"GET " + media, "range: bytes=-500\r\n", "206 Partial Content", "500", "bytes 3596-4095/4096", bytes.substr(3596)},
        {"GET " + media, "Range: bytes=-5000\r\n", "206 Partial Content", "4096", "bytes 0-4095/4096", bytes},
        {"get /media/" + id + "/?x=1", "Range: bytes=5-9\r\n", "206 Partial Content", "5", "bytes 5-9/4096", bytes.substr(5, 5)},
        {"GET " + media, "Range: bytes=+5-+9\r\n", "416 Range Not Satisfiable", "0", "bytes */4096", ""},
        {"GET " + media, "Range: bytes=0-123456789012345678901\r\n", "206 Partial Content", "4096", "bytes 0-4095/4096", bytes},
        {"GET " + media, "Range: bytes=4096-\r\n", "416 Range Not Satisfiable", "0", "bytes */4096", ""},
        {"HEAD " + media, "Range: bytes=0-1,5-9\r\n", "416 Range Not Satisfiable", "0", "bytes */4096", ""},
        {"HEAD " + media, "Range: bytes=0-1023\r\n", "206 Partial Content", "1024", "bytes 0-1023/4096", ""},
        {"HEAD /media/" + id, "", "404 Not Found", "9", "", ""},
        {"GET /media/" + std::string(32, '0') + "/x", "", "404 Not Found", "9", "", "Not Found"},
        {"GET /x", "", "404 Not Found", "9", "", "Not Found"},
        {"GET /media/" + id + "/../../etc/passwd", "", "200 OK", "4096", "", bytes},  // only the session's one file
        {"POST " + media, "", "405 Method Not Allowed", "18", "", "Method Not Allowed"},
        {"OPTIONS /anywhere", "", "204 No Content", "0", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method_and_path + " " + c.range_line);
        // A range line brings its own line end, so the last "\r\n" closes the head whether or not
        // there is one.
        const auto reply = http_exchange(port, c.method_and_path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.range_line + "\r\n");
        ASSERT_TRUE(reply.complete);
        EXPECT_EQ(reply.status_line, "HTTP/1.1 " + c.status);
        EXPECT_EQ(reply.header("Content-Length"), c.length);
        EXPECT_EQ(reply.header("Content-Range"), c.content_range);
        EXPECT_EQ(reply.body, c.body);
        // The fixed header block must be the last part of the head and nothing may follow the
        // body, which for HEAD proves that no body bytes were sent.
        EXPECT_TRUE(reply.raw.ends_with(std::string(LOCAL_MEDIA_HEAD_TAIL) + c.body));
        // Errors, 416 included, and the 204 are typed as plain text; replies about the file carry
        // its video type.
        const bool text = c.status.starts_with("4") || c.status.starts_with("204");
        EXPECT_EQ(reply.header("Content-Type"), text ? "text/plain" : "video/mp4");
    }
    session->stop.send(true);
    expect_closed(port);
}

TEST_F(LocalMediaTest, FfmpegSeeksThroughAFileSession)
{
    const auto clip = testing::test_media_dir() / "clip.mp4";
    auto session = open("file://" + clip.string());
    ASSERT_TRUE(session) << session.error().message;
    // With -ss before -i, ffmpeg seeks in the input instead of decoding up to that point. All
    // output is discarded, so the exit status is the only signal, and a machine without ffmpeg
    // fails here.
    const std::string command = "ffmpeg -v error -nostdin -ss 2.5 -i '" + session->prepared.playback_url +
                                "' -frames:v 1 -f null - >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    { loopback_http::StopSender dropped = std::move(session->stop); }  // a dropped sender stops the session too
    // Only the stop sender was moved out of the session, so the prepared URL can still be read.
    expect_closed(port_of(session->prepared.playback_url));
}

TEST_F(LocalMediaTest, ProxyRelaysStatusRangeAndReframesALengthlessBody)
{
    const std::string ten = "0123456789";
    const std::string long_body(2500, 'z');
    // A content_length of "none" leaves the header out. The blank Content-Type on stream.webm
    // makes the relay fall back to the type for the extension, and /v/odd, having no extension,
    // ends up as application/octet-stream.
    FixtureServer upstream(rt_, json{{"routes", {
        {"/v/part.mp4", {{"status", 206}, {"headers", {{"Content-Type", "video/mp4; codecs=x"}, {"Content-Range", "bytes 0-9/100"}}},
                         {"body", ten}}},
        {"/v/stream.webm", {{"headers", {{"Content-Type", " "}}}, {"content_length", "none"}, {"body", long_body}}},
        {"/v/odd", {{"status", 299}, {"content_length", "none"}, {"body", "abc"}}},
        {"/v/point", {{"content_length", "1.5"}, {"body", "abcdef"}}},
        {"/v/negative", {{"content_length", "-1"}, {"body", "abcdef"}}},
        {"/v/suffix", {{"content_length", "12a"}, {"body", "abcdef"}}},
        {"/v/echo.mp4", {{"echo", true}}},
        {"/hop/", {{"redirect", "/v/part.mp4"}}},
    }}});

    struct Case {
        std::string path;
        std::string request_extra;
        std::string method;
        std::string status_line;
        std::string content_type;
        std::string length;
        std::string transfer;
        std::string body;
    };
    // The redirect is followed by the relay, so the page sees only the final 206. A HEAD for a
    // body of unknown length gets neither Content-Length nor Transfer-Encoding.
    const Case cases[] = {
        {"/v/part.mp4", "Range: bytes=0-\r\n", "GET", "HTTP/1.1 206 Partial Content", "video/mp4; codecs=x", "10", "", ten},
        {"/hop/x", "", "GET", "HTTP/1.1 206 Partial Content", "video/mp4; codecs=x", "10", "", ten},
        {"/v/stream.webm", "", "GET", "HTTP/1.1 200 OK", "video/webm", "", "chunked", long_body},
        {"/v/stream.webm", "", "head", "HTTP/1.1 200 OK", "video/webm", "", "", ""},
        {"/v/odd", "", "GET", "HTTP/1.1 299", "application/octet-stream", "", "chunked", "abc"},
        // A length that is not a plain number is no length: the whole body, chunked.
        {"/v/point", "", "GET", "HTTP/1.1 200 OK", "application/octet-stream", "", "chunked", "abcdef"},
        {"/v/negative", "", "GET", "HTTP/1.1 200 OK", "application/octet-stream", "", "chunked", "abcdef"},
        {"/v/suffix", "", "GET", "HTTP/1.1 200 OK", "application/octet-stream", "", "chunked", "abcdef"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        // A session is tied to one upstream URL, so each case needs its own.
        auto session = open(upstream.url(c.path));
        ASSERT_TRUE(session);
        const auto port = port_of(session->prepared.playback_url);
        const auto reply = http_exchange(
            port, c.method + " /remote/" + session->prepared.id + "/name HTTP/1.1\r\n" + c.request_extra + "\r\n");
        ASSERT_TRUE(reply.complete) << reply.raw;
        EXPECT_EQ(reply.status_line, c.status_line);
        EXPECT_EQ(reply.header("Content-Type"), c.content_type);
        EXPECT_EQ(reply.header("Content-Length"), c.length);
        EXPECT_EQ(reply.header("Transfer-Encoding"), c.transfer);
        // A chunked body is compared after its framing is removed, which also checks the framing;
        // any other body must match as it came.
        EXPECT_EQ(c.transfer == "chunked" ? dechunk(reply.body) : reply.body, c.body);
        EXPECT_NE(reply.raw.find(LOCAL_MEDIA_HEAD_TAIL), std::string::npos);
        session->stop.send(true);
    }
    // Which upstream response carried Content-Range is the part request's.
    auto part = open(upstream.url("/v/part.mp4"));
    // No Range is sent here, so the Content-Range in the reply can only have come from the
    // upstream's own head.
    auto reply = http_exchange(port_of(part->prepared.playback_url),
                               "GET /remote/" + part->prepared.id + "/x HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reply.header("Content-Range"), "bytes 0-9/100");
}

TEST_F(LocalMediaTest, ProxyPassesOnlyTheRangeHeader)
{
    FixtureServer upstream(rt_, json{{"routes", {{"/v/echo.mp4", {{"echo", true}}}}}});
    // The session's id is the one its context hands out.
    auto session = open(upstream.url("/v/echo.mp4"), false, {.ids = [] { return std::string("given-id"); }});
    ASSERT_TRUE(session);
    EXPECT_EQ(session->prepared.id, "given-id");
    const auto port = port_of(session->prepared.playback_url);
    EXPECT_EQ(session->prepared.playback_url, "http://127.0.0.1:" + std::to_string(port) + "/remote/given-id/echo.mp4");
    const std::string remote = "/remote/" + session->prepared.id + "/echo.mp4";
    // "items=weird" is a range the file server would answer with 416. The relay does not judge it
    // and hands it on unchanged, while the page's own User-Agent, Cookie and Referer are replaced
    // or dropped.
    http_exchange(port, "GET " + remote + " HTTP/1.1\r\nCookie: secret=1\r\nReferer: http://x/\r\n"
                        "Range: items=weird\r\nUser-Agent: page\r\n\r\n");
    const auto seen = upstream.requests();
    // Must be fatal, because the lines below index the first request.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(FixtureServer::header(seen[0], "Range"), "items=weird");
    EXPECT_EQ(FixtureServer::header(seen[0], "User-Agent"), std::string(PROXY_USER_AGENT));
    EXPECT_EQ(FixtureServer::header(seen[0], "Accept"), "*/*");
    EXPECT_EQ(FixtureServer::header(seen[0], "Accept-Encoding"), "identity");
    EXPECT_EQ(FixtureServer::header(seen[0], "Cookie"), "");
    EXPECT_EQ(FixtureServer::header(seen[0], "Referer"), "");

    // No upstream request for these.
    EXPECT_EQ(http_exchange(port, "OPTIONS /x HTTP/1.1\r\n\r\n").status_line, "HTTP/1.1 204 No Content");
    // The id is right but the path is a file session's, and a proxy answers only under /remote/.
    EXPECT_EQ(http_exchange(port, "GET /media/" + session->prepared.id + "/x HTTP/1.1\r\n\r\n").status_line,
              "HTTP/1.1 404 Not Found");
    EXPECT_EQ(upstream.requests().size(), 1u);

    // An upstream that cannot be reached: the page's connection closes without a byte.
    auto gone = open("http://127.0.0.1:1/a.mp4");
    ASSERT_TRUE(gone);
    EXPECT_EQ(http_exchange(port_of(gone->prepared.playback_url), "GET /remote/" + gone->prepared.id + "/a HTTP/1.1\r\n\r\n").raw,
              "");
}

TEST_F(LocalMediaTest, ProxyNeverFetchesFromThisMachine)
{
    // A redirect there needs a first hop off this machine: the network test has one.
    FixtureServer upstream(rt_, json{{"routes", {{"/v/a.mp4", {{"body", "local"}}}}}});
    const std::string port = std::to_string(upstream.port());
    // Three spellings of the same machine: the plain address, a name that has to be resolved, and
    // an IPv4 address wrapped in IPv6. A check on the URL's text alone would miss some of them.
    for (const std::string& url : {upstream.url("/v/a.mp4"), "http://localhost:" + port + "/v/a.mp4",
                                  "http://[::ffff:127.0.0.1]:" + port + "/v/a.mp4"}) {
        SCOPED_TRACE(url);
        // Opening still works with the refusal on; it takes effect when the page's request would
        // make the relay connect.
        auto session = open(url, true);
        ASSERT_TRUE(session);
        const auto reply = http_exchange(port_of(session->prepared.playback_url),
                                         "GET /remote/" + session->prepared.id + "/a HTTP/1.1\r\n\r\n");
        EXPECT_EQ(reply.raw, "");  // closed without a reply, as for any failed upstream
    }
    // An empty reply alone could also mean a fetch that failed midway, so the upstream's log has
    // to show that no request arrived.
    EXPECT_EQ(upstream.requests().size(), 0u);
}

}  // namespace
}  // namespace mirava::local_media
