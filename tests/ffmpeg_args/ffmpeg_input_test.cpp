/*
 * Tests how a URL becomes the input and option list handed to ffmpeg. A table checks the options
 * as pure text, then prepare_ffmpeg_input runs against a loopback server that plays both DNS
 * resolver and media host. The last test starts the real ffmpeg with the prepared options and
 * reads the server's request log to see which headers arrived. Expected lists come from the shared
 * header constants and options_with, so a changed option is edited in one place.
 */
#include "ffmpeg_args/ffmpeg_input.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ffmpeg_args/phone_identity.h"
#include "ffmpeg_args/tool_locations.h"
#include "runtime/diagnostics_log.h"
#include "support/fixture_server.h"
#include "support/temp_home.h"

namespace mirava::ffmpeg_args {
namespace {

using mirava::testing::FixtureServer;
using mirava::testing::run_sync;
using json = boost::json::value;

// ffmpeg takes -headers as one string, so each line needs its own CRLF; the blocks can then be
// joined by plain concatenation, in the order Host, these lines, service lines.
const std::string PLAIN_BLOCK = "Accept: */*\r\nAccept-Language: zh-CN,zh;q=0.9,en;q=0.8\r\n";
const std::string SERVICE_LINES = "Origin: https://www.xiaohongshu.com\r\nReferer: https://www.xiaohongshu.com/\r\n";

// Only the header block varies between http inputs. ffmpeg reads -rw_timeout in microseconds, so
// 15000000 is 15 s, and -reconnect_delay_max in seconds.
std::vector<std::string> options_with(const std::string& block)
{
    return {"-protocol_whitelist", "http,https,tcp,tls,httpproxy,crypto",
            "-rw_timeout", "15000000", "-reconnect", "1", "-reconnect_streamed", "1", "-reconnect_delay_max", "2",
            "-user_agent", std::string(MOBILE_USER_AGENT), "-headers", block};
}

TEST(FfmpegInput, HttpOptionsAndHeaderBlocks)
{
    struct Case {
        std::string url;
        std::optional<std::string_view> host;
        std::vector<std::string> want;
    };
    // The service lines depend on the whole URL, ignoring case: the third row has a bare address
    // as host and matches through its query alone. URLs without the http or https prefix get no
    // options at all.
    const Case cases[] = {
        {"http://other.example/a.mp4", {}, options_with(PLAIN_BLOCK)},
        {"https://sns-video.xhscdn.com/a.m3u8", {}, options_with(PLAIN_BLOCK + SERVICE_LINES)},
        {"http://203.0.113.7/x?from=XiaoHongShu", "cdn.example", options_with("Host: cdn.example\r\n" + PLAIN_BLOCK + SERVICE_LINES)},
        {"rtmp://live.example/app", {}, {}},
        {"/home/u/clip.mp4", {}, {}},
        {"HTTP://other.example/a.mp4", {}, {}},  // the prefix test is exact
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(ffmpeg_http_input_options(c.url, c.host), c.want);
    }
}

std::string read_file(const std::filesystem::path& p)
{
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Generates the media and starts the server once for all tests here, as the script and the runtime
// need not run again for each.
class FfmpegInputLoopback : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        rt_ = new runtime::Runtime(3);
        // The process id keeps test processes running at the same time out of each other's folder.
        media_ = "/tmp/mirava-media-" + std::to_string(::getpid());
        ASSERT_EQ(std::system(("'" + mirava::testing::fixtures_dir() + "/make_media.sh' " + media_).c_str()), 0);
        json answers = {{"Answer", boost::json::array{{{"type", 1}, {"data", "203.0.113.7"}}}}};
        // /empty answers with a valid body that holds no addresses, so the direct path fails
        // without a time-out.
        boost::json::object routes = {
            {"/resolve", {{"body", boost::json::serialize(answers)}}},
            {"/empty", {{"body", "{}"}}},
            {"/media/", {{"dir", media_}}},
        };
        server_ = new FixtureServer(*rt_, {{"routes", routes}});
    }
    static void TearDownTestSuite()
    {
        // The server goes before the runtime it refers to, and the media folder after the server
        // that reads from it.
        delete server_;
        delete rt_;
        std::filesystem::remove_all(media_);
    }
    // Uses one resolver and a fixed local address, so the results do not depend on the network of
    // the test machine.
    static DirectCdn cdn(const std::string& path)
    {
        DirectCdnConfig config;
        config.doh_query_templates = {server_->url(path) + "?name={}&type=A"};
        config.local_addresses = [] { return std::optional(std::vector{boost::asio::ip::make_address_v4("192.168.1.20")}); };
        return DirectCdn(config);
    }

    static runtime::Runtime* rt_;
    static FixtureServer* server_;
    static std::string media_;
};
runtime::Runtime* FfmpegInputLoopback::rt_ = nullptr;
FixtureServer* FfmpegInputLoopback::server_ = nullptr;
std::string FfmpegInputLoopback::media_;

TEST_F(FfmpegInputLoopback, DirectCdnInputPointsAtTheResolvedAddress)
{
    auto log = runtime::DiagnosticsLog::memory();
    const std::string url = "http://Live.xhscdn.com:8080/a/index.m3u8?sign=abc";
    auto input = run_sync(*rt_, prepare_ffmpeg_input(cdn("/resolve"), url, *log));
    // Only the host is replaced; port, path and query stay. The original name moves to the Host
    // header, lower-cased and without the port. A playlist is accepted here, unlike in
    // resolve_direct_source.
    EXPECT_EQ(input.input, "http://203.0.113.7:8080/a/index.m3u8?sign=abc");
    EXPECT_EQ(input.options, options_with("Host: live.xhscdn.com\r\n" + PLAIN_BLOCK + SERVICE_LINES));
    EXPECT_EQ(log->lines(), (std::vector<std::string>{
                                "ffmpeg direct xhscdn input source=http://Live.xhscdn.com:8080/a/index.m3u8?... "
                                "direct=http://203.0.113.7:8080/a/index.m3u8?... localaddr=192.168.1.20"}));
}

TEST_F(FfmpegInputLoopback, PlainInputWhenTheDirectPathIsNotPossible)
{
    auto log = runtime::DiagnosticsLog::memory();
    // Each URL misses the direct path for its own reason: no resolved address, https, and a host
    // outside the CDN.
    for (std::string url : {"http://live.xhscdn.com/a/b.flv", "https://live.xhscdn.com/a/b.flv", "http://other.example/a.flv"}) {
        SCOPED_TRACE(url);
        auto input = run_sync(*rt_, prepare_ffmpeg_input(cdn("/empty"), url, *log));
        EXPECT_EQ(input, (FfmpegInput{url, ffmpeg_http_input_options(url, std::nullopt)}));
    }
    // All three URLs wrote to the same log, so this one check covers them.
    EXPECT_TRUE(log->lines().empty());
}

TEST_F(FfmpegInputLoopback, FfmpegRequestsCarryThePhoneIdentity)
{
    auto ffmpeg = locate_ffmpeg(std::nullopt);
    ASSERT_TRUE(ffmpeg);
    // The query makes this loopback URL count as one of the service's, so the Origin and Referer
    // lines are sent to the fixture server.
    const std::string url = server_->url("/media/vod/index.m3u8?from=xiaohongshu");
    auto log = runtime::DiagnosticsLog::memory();
    auto input = run_sync(*rt_, prepare_ffmpeg_input(cdn("/empty"), url, *log));
    std::string command = "'" + ffmpeg->string() + "' -hide_banner -loglevel error -nostdin";
    // Each option becomes one single-quoted shell word, which keeps the line breaks of the header
    // block intact. A quote inside is written as '\'' : close, escaped quote, reopen.
    for (auto& o : input.options) {
        std::string quoted;
        for (char c : o)
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += " '" + quoted + "'";
    }
    // The options must precede -i, as ffmpeg applies them to the input that follows. Copying to
    // the null muxer reads every segment without decoding or writing a file.
    command += " -i '" + input.input + "' -c copy -f null -";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    int playlist = 0, segments = 0;
    for (auto& r : server_->requests()) {
        std::string path(r.at("path").as_string());
        if (!path.starts_with("/media/vod/"))
            continue;
        SCOPED_TRACE(path);
        (path.find(".m3u8") != std::string::npos ? playlist : segments)++;
        // Checked on segments as well as the playlist, since ffmpeg opens each segment with a
        // request of its own.
        EXPECT_EQ(FixtureServer::header(r, "User-Agent"), MOBILE_USER_AGENT);
        EXPECT_EQ(FixtureServer::header(r, "Accept-Language"), PHONE_ACCEPT_LANGUAGE);
        EXPECT_EQ(FixtureServer::header(r, "Origin"), SERVICE_WEB_ORIGIN);
        EXPECT_EQ(FixtureServer::header(r, "Referer"), std::string(SERVICE_WEB_ORIGIN) + "/");
    }
    // A finished playlist is fetched once and not reloaded. Two or more segments show that the
    // headers last beyond the first one.
    EXPECT_EQ(playlist, 1);
    EXPECT_GE(segments, 2);
}

}  // namespace
}  // namespace mirava::ffmpeg_args
