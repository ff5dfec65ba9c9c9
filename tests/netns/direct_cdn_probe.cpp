// Runs in the client namespace of direct_cdn_test.sh:
//   direct_cdn_probe RESOLVER_BASE FLV_URL HLS_URL OUTPUT_FILE
// resolves the FLV URL's direct source with the fake resolvers and the
// machine's own local addresses, fetches it with curl as the download
// worker would, and reads the HLS URL with ffmpeg through the direct input.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "ffmpeg_args/direct_source.h"
#include "ffmpeg_args/ffmpeg_input.h"
#include "ffmpeg_args/tool_locations.h"
#include "platform/process.h"
#include "runtime/diagnostics_log.h"
#include "runtime/runtime.h"

using namespace mirava;

namespace {

// Runs the curl fetch and then the ffmpeg read, and returns the exit code: 1 at the first step
// that fails, 0 when both children succeed. The strings are taken by value so that the coroutine's
// frame owns them across each suspension.
boost::asio::awaitable<int> probe(std::string resolver, std::string flv_url, std::string hls_url, std::string output)
{
    auto executor = co_await boost::asio::this_coro::executor;
    auto registry = std::make_shared<platform::ChildRegistry>();
    ffmpeg_args::DirectCdnConfig config;
    config.doh_query_templates = {resolver + "/resolve?name={}&type=A", resolver + "/dns-query?name={}&type=A"};
    ffmpeg_args::DirectCdn cdn(config);

    auto source = co_await cdn.resolve_direct_source(flv_url);
    if (!source) {
        fmt::print(stderr, "no direct source\n");
        co_return 1;
    }
    fmt::print("direct={} local={} host={}\n", source->direct_ip.to_string(), source->local_ip.to_string(),
               source->host);
    auto args = ffmpeg_args::curl_source_args(*source);
    // The arguments built from the source describe the fetch; "-o" is added so that curl writes
    // the body to the output file instead of stdout.
    args.insert(args.end(), {"-o", output});
    platform::SpawnOptions curl{ffmpeg_args::locate_curl(), args};
    curl.stderr_mode = platform::Stdio::inherit;
    // A failed start is reported here as an error value, while a child that started and then
    // failed shows in the exit status below.
    auto child = platform::Child::spawn(executor, registry, curl);
    if (!child) {
        fmt::print(stderr, "curl did not start: {}\n", child.error().message());
        co_return 1;
    }
    // Waiting here makes the two fetches sequential, so a failed curl ends the probe before ffmpeg
    // is started.
    auto status = co_await (*child)->wait();
    if (!status.success()) {
        fmt::print(stderr, "curl failed\n");
        co_return 1;
    }

    runtime::DiagnosticsLog log(runtime::DiagnosticsLog::Options{.file = {}, .echo_stderr = true});
    // The result has two parts that belong together: the input name and the options ffmpeg needs
    // to open it.
    auto input = co_await ffmpeg_args::prepare_ffmpeg_input(cdn, hls_url, log);
    fmt::print("ffmpeg input={}\n", input.input);
    auto ffmpeg_path = ffmpeg_args::locate_ffmpeg(std::nullopt);
    if (!ffmpeg_path)
        co_return 1;
    // "-nostdin" keeps ffmpeg from reading commands on standard input, and the log level limits
    // its inherited stderr to errors.
    std::vector<std::string> ffmpeg_args = {"-hide_banner", "-loglevel", "error", "-nostdin"};
    // The order matters: ffmpeg applies options to the next file named, so the input's options
    // have to come before "-i".
    ffmpeg_args.insert(ffmpeg_args.end(), input.options.begin(), input.options.end());
    // Copying into the null muxer reads the whole input without decoding it and writes no file.
    ffmpeg_args.insert(ffmpeg_args.end(), {"-i", input.input, "-c", "copy", "-f", "null", "-"});
    platform::SpawnOptions ffmpeg{*ffmpeg_path, ffmpeg_args};
    ffmpeg.stderr_mode = platform::Stdio::inherit;
    auto reader = platform::Child::spawn(executor, registry, ffmpeg);
    if (!reader)
        co_return 1;
    status = co_await (*reader)->wait();
    co_return status.success() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        fmt::print(stderr, "usage: direct_cdn_probe RESOLVER_BASE FLV_URL HLS_URL OUTPUT\n");
        return 2;
    }
    runtime::Runtime rt(2);
    // The arguments become strings before the coroutine starts, and get() hands its return value
    // back as the exit code.
    auto result = boost::asio::co_spawn(rt.executor(), probe(argv[1], argv[2], argv[3], argv[4]),
                                        boost::asio::use_future);
    return result.get();
}
