// The renderer's HTTP side as a peer drives it: request bytes arrive in
// reads of any size, are framed into one request, which is checked for its
// Host header, routed (descriptions, SOAP actions, subscriptions) and
// answered.
//
// Input: the first byte picks the read sizes, the rest is what the peer
// sends before it closes.
#include <chrono>
#include <string>
#include <variant>

#include "base/text.h"
#include "fuzz_support.h"
#include "runtime/diagnostics_log.h"
#include "upnp/http_request_framer.h"
#include "upnp/http_server.h"
#include "upnp/renderer_state.h"
#include "upnp/request_router.h"

namespace {

using mirava::fuzz::check;
using mirava::upnp::HttpRequestFramer;

// Small enough that inputs of a few KiB reach the size limit.
constexpr std::size_t MAX_REQUEST_BYTES = 2048;

bool is_request(const HttpRequestFramer::Outcome& outcome)
{
    return std::holds_alternative<HttpRequestFramer::Request>(outcome);
}

// Feeds the stream in reads of 1 to 64 bytes; then, when it asked for
// more, ends it as a peer's close does.
HttpRequestFramer::Outcome frame_in_reads(std::string_view stream, unsigned seed, bool& needed_more)
{
    HttpRequestFramer framer(MAX_REQUEST_BYTES);
    needed_more = false;
    std::size_t at = 0;
    while (at < stream.size()) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t n = std::min<std::size_t>(1 + (seed >> 16) % 64, stream.size() - at);
        auto outcome = framer.feed(stream.substr(at, n));
        at += n;
        if (!std::holds_alternative<HttpRequestFramer::NeedMore>(outcome)) {
            check(std::holds_alternative<mirava::Error>(framer.feed("x")), "a framed request takes no more bytes");
            return outcome;
        }
    }
    needed_more = true;
    return framer.finish();
}

HttpRequestFramer::Outcome frame_whole(std::string_view stream)
{
    HttpRequestFramer framer(MAX_REQUEST_BYTES);
    auto outcome = framer.feed(stream);
    if (std::holds_alternative<HttpRequestFramer::NeedMore>(outcome))
        return framer.finish();
    return outcome;
}

void check_reply_head(const mirava::upnp::UpnpResponse& reply)
{
    auto one_line = [](std::string_view text) { return text.find_first_of("\r\n") == std::string_view::npos; };
    check(one_line(reply.content_type) && one_line(reply.reason), "reply head values stay on their line");
    for (const auto& line : reply.extra_headers)
        check(one_line(line), "an extra header is one line");
}

void route(std::string_view request)
{
    (void)mirava::upnp::host_header_allowed(request);
    auto log = mirava::runtime::DiagnosticsLog::memory();
    auto renderer = mirava::upnp::initial_renderer_state("Fuzz Renderer", "uuid:5b8c0d43-1c4e-4d7c-9a51-0f3e2d1c7b6a");
    const auto routed = mirava::upnp::route_request(renderer, request, *log, mirava::platform::random_uuids(),
                                                     mirava::platform::system_wall_clock());
    check_reply_head(routed.response);
    const auto head = mirava::upnp::serialize_response(routed.response, std::chrono::system_clock::time_point{});
    check(head.ends_with(routed.response.body), "the reply ends with its body");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view stream = mirava::fuzz::bytes_of(data + 1, size - 1);
    bool needed_more = false;
    const auto outcome = frame_in_reads(stream, data[0], needed_more);
    if (needed_more) {
        // Where the header block ends must not depend on how the reads cut
        // it: fed at once, the same bytes are not a request either.
        HttpRequestFramer framer(MAX_REQUEST_BYTES);
        check(std::holds_alternative<HttpRequestFramer::NeedMore>(framer.feed(stream)),
              "a stream that needs more in reads needs more at once");
    }
    const auto* request = std::get_if<HttpRequestFramer::Request>(&outcome);
    if (!request)
        return 0;
    const std::string& text = request->text;
    check(stream.starts_with(text), "the request is what was read, in order");
    check(text.size() <= MAX_REQUEST_BYTES, "the request is within the limit");
    check(mirava::is_valid_utf8(text), "the request is UTF-8");
    // The same bytes in a single read frame the same request.
    const auto again = frame_whole(text);
    check(is_request(again) && std::get<HttpRequestFramer::Request>(again).text == text,
          "one read frames the same request");
    route(text);
    return 0;
}
