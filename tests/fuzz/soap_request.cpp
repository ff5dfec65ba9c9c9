// What the renderer reads out of a control point's SOAP request: the action,
// the media URL (bare, embedded or in the DIDL-Lite metadata), the title and
// the character references in them; then the three services' handlers.
//
// Input: the first byte picks the service whose control URL the request was
// posted to; the rest is the request text (the framer hands over only
// UTF-8, so other bytes are first replaced as a lossy decoding would).
#include <string>

#include "base/text.h"
#include "fuzz_support.h"
#include "runtime/diagnostics_log.h"
#include "upnp/control_actions.h"
#include "upnp/html_entities.h"
#include "upnp/renderer_state.h"
#include "upnp/soap_request.h"
#include "urls/schemes.h"

namespace {

using mirava::fuzz::check;

void check_media_url(const std::optional<std::string>& url)
{
    if (!url)
        return;
    check(mirava::urls::is_http_url(*url), "a bare URI is an http(s) URL");
    // A URL with a line break would forge lines of the log or of the
    // requests that later fetch it.
    check(!mirava::has_control_character(*url), "a bare URI holds no control character");
}

void extract(std::string_view request)
{
    using namespace mirava::upnp;
    check(mirava::is_valid_utf8(decode_html_entities(request)), "decoded UTF-8 stays UTF-8");
    const auto bare = extract_bare_uri(request);
    check_media_url(bare);
    const auto metadata = metadata_uri(request);
    const std::string url = bare ? *bare : metadata.value_or("");
    const auto title = extract_title(request, url);
    if (title)
        check(mirava::is_valid_utf8(*title), "a title is UTF-8");
    (void)live_dedupe_key(request, url);
    (void)describe_uri_probes(request);
    (void)request_body(request);
}

// One service handles a request, as the router sends it to one.
void handle(unsigned service, std::string_view request)
{
    using namespace mirava::upnp;
    auto log = mirava::runtime::DiagnosticsLog::memory();
    auto renderer = mirava::upnp::initial_renderer_state("Fuzz Renderer", "uuid:5b8c0d43-1c4e-4d7c-9a51-0f3e2d1c7b6a");
    if (service % 3 == 0) {
        const auto av = handle_av_transport(renderer, request, *log, mirava::platform::random_uuids(),
                                            mirava::platform::system_wall_clock());
        if (!av.event)
            return;
        if (const auto* media = std::get_if<mirava::upnp::RemoteMediaEvent::MediaItem>(&av.event->value))
            check(!mirava::has_control_character(media->item.url), "a cast URL holds no control character");
    } else if (service % 3 == 1) {
        (void)handle_rendering_control(renderer, request);
        check(renderer.volume <= 100, "the volume stays within 0..100");
    } else {
        (void)handle_connection_manager(request);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string request = mirava::lossy_utf8(mirava::fuzz::bytes_of(data + 1, size - 1));
    extract(request);
    handle(data[0], request);
    return 0;
}
