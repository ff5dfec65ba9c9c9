/*
 * Starts ffmpeg, and curl in front of it when there is a direct source, and keeps their output
 * moving. A task per child drains standard error into a bounded capture and logs it when the child
 * closes it; ffmpeg's task also reports whether the proxy refused a local address. With curl, a
 * further task copies its output into ffmpeg's input. The tasks own the pipe ends they use, while
 * the returned pipeline owns the processes, the copy task's handle and the receiver of the refusal
 * answer.
 */
#include "transmux/transmux_pipeline.h"

// g++ 12 reports a false mismatched new/delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <array>
#include <csignal>

#include "ffmpeg_args/tool_locations.h"
#include "base/text.h"
#include "platform/files.h"

namespace mirava::transmux {

namespace asio = boost::asio;
using Pipe = std::unique_ptr<asio::posix::stream_descriptor>;

// Fills the head first and sends the rest to the tail. The head never exceeds its limit, so the
// subtraction cannot wrap.
void BoundedCapture::append(std::string_view bytes)
{
    const std::size_t to_head = std::min(bytes.size(), head_max_ - head_.size());
    head_.append(bytes.substr(0, to_head));
    bytes.remove_prefix(to_head);
    if (bytes.empty())
        return;
    tail_.append(bytes);
    // The tail may grow to twice its limit before it is cut, which spares an erase on every
    // append. With limits of 4 and 3, "abcdefghijk" leaves "abcd" and a tail of 7 bytes, over 6,
    // cut to "ijk"; ten bytes would all be kept.
    if (tail_.size() > 2 * tail_max_) {
        tail_.erase(0, tail_.size() - tail_max_);
        dropped_ = true;
    }
}

std::string BoundedCapture::text() const
{
    if (!dropped_)
        return head_ + tail_;
    // Once cut, the tail holds at least tail_max_ bytes, so the offset cannot wrap. Bytes gathered
    // beyond that since the last cut are left out here: the example above reads "abcd ... ijk".
    return head_ + " ... " + tail_.substr(tail_.size() - tail_max_);
}

std::optional<std::string> stderr_log_line(std::string_view label, std::string_view input, const BoundedCapture& text)
{
    if (text.empty())
        return std::nullopt;
    // The capture can cut a multi-byte character in two, so the bytes are made valid text before
    // trimming.
    const std::string decoded = lossy_utf8(text.text());
    const std::string cut = cut_for_log(trim_unicode_whitespace(decoded), 2000);
    return fmt::format("stream playback {} stderr input={} stderr={}", label, input, cut);
}

// Relies on ffmpeg running at log level warning, as transmux_ffmpeg_args sets it; at a quieter
// level the line would be missing.
bool shows_local_host_refusal(std::string_view ffmpeg_stderr)
{
    static const std::string WARNING = fmt::format("HTTP error {}", outbound_proxy::LOCAL_HOST_REFUSED_STATUS);
    return ffmpeg_stderr.find(WARNING) != std::string_view::npos;
}

namespace {

// Reads a child's standard error to its end and logs it once; `refused`
// then tells whether it showed the proxy's local-host refusal.
asio::awaitable<void> log_process_stderr(Pipe pipe, std::string input, std::string label, runtime::DiagnosticsLog& log,
                                         runtime::OneshotSender<bool> refused)
{
    BoundedCapture capture(STDERR_KEEP_BYTES, STDERR_KEEP_BYTES);
    // The newest bytes, enough to find a warning line across two reads.
    std::string recent;
    bool saw_refusal = false;
    std::array<char, 8192> buffer;
    for (;;) {
        auto [ec, n] = co_await pipe->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        capture.append(std::string_view(buffer.data(), n));
        // The search comes before the trim, so it covers the whole new read plus up to 256 older
        // bytes. A warning split as "HTTP er" and "ror" is thus still found, and saw_refusal keeps
        // the result after those bytes are dropped.
        recent.append(buffer.data(), n);
        saw_refusal = saw_refusal || shows_local_host_refusal(recent);
        if (recent.size() > 256)
            recent.erase(0, recent.size() - 256);
        if (ec == asio::error::eof)
            break;
        // Leaving here destroys the sender unused and logs nothing, so whoever waits for the
        // answer gets no value.
        if (ec)
            co_return;  // a failed read counts as nothing read
    }
    refused.send(saw_refusal);
    if (auto line = stderr_log_line(label, input, capture))
        log.append(*line);
}

// Closes curl's output before ffmpeg's input, however the copy ends, so
// that ffmpeg sees the end of its input.
struct PipeEnds {
    Pipe source;
    Pipe sink;
    // Members are destroyed in reverse order, which would close sink first; the explicit resets
    // turn that round. They also run when the copy task is aborted and its frame destroyed.
    ~PipeEnds()
    {
        source.reset();
        sink.reset();
    }
};

// Copies curl's output into ffmpeg's input until either ends.
asio::awaitable<void> pipe_source_to_ffmpeg(Pipe source, Pipe sink)
{
    PipeEnds ends{std::move(source), std::move(sink)};
    std::array<char, 8192> buffer;
    for (;;) {
        auto [read_ec, n] =
            co_await ends.source->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        // Bytes are written before read_ec is examined, so data delivered with an error is not
        // lost. The next read waits until all n bytes are written, so a slow ffmpeg holds curl
        // back instead of filling memory.
        if (n > 0) {
            auto [write_ec, written] =
                co_await asio::async_write(*ends.sink, asio::buffer(buffer.data(), n), asio::as_tuple(asio::use_awaitable));
            if (write_ec)
                co_return;
        }
        if (read_ec)
            co_return;
    }
}

std::string spawn_error_text(const boost::system::error_code& ec) { return os_error_text(ec.value()); }

// The task keeps a reference to the log, which must therefore outlive it. For curl, `refused`
// stays empty because nobody waits for an answer.
void spawn_logger(const SessionContext& context, platform::Child& child, std::string input, std::string label,
                  runtime::OneshotSender<bool> refused = {})
{
    auto pipe = child.take_stderr();
    if (!pipe)
        return;
    context.tasks->spawn(context.executor,
                         log_process_stderr(std::move(pipe), std::move(input), label, *context.log, std::move(refused)),
                         label + " stderr");
}

}  // namespace

Result<TransmuxPipeline> spawn_transmux_pipeline(const SessionContext& context, std::filesystem::path ffmpeg,
                                                 const ffmpeg_args::FfmpegInput& input,
                                                 std::optional<ffmpeg_args::DirectSource> direct,
                                                 const std::filesystem::path& folder, PlaybackMode mode, bool is_flv)
{
    platform::SpawnOptions options;
    options.program = std::move(ffmpeg);
    options.args = transmux_ffmpeg_args(input, is_flv, mode);
    // The playlist and segment names in the arguments are relative and land in this folder.
    options.working_dir = folder;
    options.stdin_mode = direct ? platform::Stdio::piped : platform::Stdio::null;
    options.stderr_mode = platform::Stdio::piped;
    options.environment = context.fetch_environment;
    // The port is read from the same environment ffmpeg is given, so that the limit and the proxy
    // setting agree.
    options.connect_only_to_loopback_port = outbound_proxy::loopback_proxy_port(context.fetch_environment);
    // A session's files die with it; ffmpeg blocked on a stalled input
    // ignores the SIGTERM that would let it finish them.
    options.parent_death_signal = SIGKILL;
    auto started = platform::Child::spawn(context.executor, context.children, std::move(options));
    if (!started)
        return make_error("transmux.ffmpeg_spawn",
                          "Failed to start stream playback pipeline: " + spawn_error_text(started.error()));
    TransmuxPipeline pipeline;
    pipeline.ffmpeg = std::move(*started);
    auto [refused, refused_receiver] = runtime::make_oneshot<bool>(context.executor);
    pipeline.local_host_refused = std::move(refused_receiver);
    // Reading starts before curl is launched, since a full standard error pipe would block ffmpeg.
    spawn_logger(context, *pipeline.ffmpeg, url_for_log(input.input), "ffmpeg", std::move(refused));
    if (!direct)
        return pipeline;

    context.log->append(fmt::format("stream playback curl start input={} direct={}:{} localaddr={}",
                                    url_for_log(direct->url), direct->host, direct->direct_ip.to_string(),
                                    direct->local_ip.to_string()));
    platform::SpawnOptions curl_options;
    curl_options.program = ffmpeg_args::locate_curl();
    curl_options.args = ffmpeg_args::curl_source_args(*direct);
    curl_options.stdout_mode = platform::Stdio::piped;
    curl_options.stderr_mode = platform::Stdio::piped;
    curl_options.parent_death_signal = SIGKILL;
    auto curl = platform::Child::spawn(context.executor, context.children, std::move(curl_options));
    // The caller gets only an error and no pipeline, so the ffmpeg already running has to be
    // killed here.
    if (!curl) {
        pipeline.ffmpeg->kill();
        return make_error("transmux.curl_spawn", "Failed to start curl stream source: " + spawn_error_text(curl.error()));
    }
    pipeline.curl = std::move(*curl);
    spawn_logger(context, *pipeline.curl, url_for_log(direct->url), "curl");
    // Both pipe ends move into the copy task, so its end closes them and ffmpeg sees the end of
    // its input.
    pipeline.copy_task = context.tasks->spawn(
        context.executor, pipe_source_to_ffmpeg(pipeline.curl->take_stdout(), pipeline.ffmpeg->take_stdin()),
        "curl to ffmpeg");
    return pipeline;
}

}  // namespace mirava::transmux
