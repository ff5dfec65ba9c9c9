/*
 * Answers the SOAP control requests of three UPnP services by reading and changing the shared
 * RendererState and building the reply as XML text. AVTransport requests go through a table that
 * maps the action name to a handler. The handler returns a body and perhaps a media event, which
 * handle_av_transport passes on to its caller in the RouteResult. RenderingControl and
 * ConnectionManager compare names in plain if chains and raise no event. Each reply body comes
 * from one of two builders, one line for actions with output elements and six lines for those
 * without, and soap_reply then adds the same status and header lines.
 */
#include "upnp/control_actions.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <utility>

#include "base/text.h"
#include "models/media_rules.h"
#include "models/url_rules.h"
#include "runtime/diagnostics_log.h"
#include "upnp/soap_request.h"
#include "upnp/text_helpers.h"

namespace mirava::upnp {
namespace {

// An XML declaration is only allowed at the very start of a document, so both reply builders put
// this first, with nothing before it.
constexpr std::string_view XML_DECLARATION = R"(<?xml version="1.0" encoding="utf-8"?>)";
// Opens the envelope but doesn't close it: each builder's format string has to end with the
// matching closing tag. The prefix "s" is bound here, while "u" is bound on the response element,
// because its URN differs by service.
constexpr std::string_view ENVELOPE_START =
    R"(<s:Envelope s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/" )"
    R"(xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">)";

// What GetProtocolInfo reports as Sink, each entry in the four-field form protocol:network:content
// format:additional info. Entries with a DLNA profile come before the general entry of the same
// type, and the video and audio wildcards close their groups. The entries are joined with commas,
// so none may contain one. The array size has to follow the list: an extra entry doesn't compile,
// while a missing one leaves an empty view at the end that would be joined as well.
constexpr std::array<std::string_view, 23> SINK_PROTOCOL_INFO = {
    "http-get:*:video/x-flv:*",
    "http-get:*:video/flv:*",
    "http-get:*:application/x-flv:*",
    "http-get:*:video/mp4:DLNA.ORG_PN=AVC_MP4_HP_HD_AAC;DLNA.ORG_OP=11;DLNA.ORG_FLAGS=01700000000000000000000000000000",
    "http-get:*:video/mp4:*",
    "http-get:*:application/vnd.apple.mpegurl:*",
    "http-get:*:application/x-mpegurl:*",
    "http-get:*:video/x-matroska:DLNA.ORG_PN=MKV;DLNA.ORG_OP=11;DLNA.ORG_FLAGS=01700000000000000000000000000000",
    "http-get:*:video/x-matroska:*",
    "http-get:*:video/webm:DLNA.ORG_PN=WEBM;DLNA.ORG_OP=11;DLNA.ORG_FLAGS=01700000000000000000000000000000",
    "http-get:*:video/webm:*",
    "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_PAL;DLNA.ORG_OP=11",
    "http-get:*:video/mpeg:*",
    "http-get:*:video/avi:DLNA.ORG_PN=AVI;DLNA.ORG_OP=11",
    "http-get:*:video/avi:*",
    "http-get:*:video/x-ms-wmv:DLNA.ORG_PN=WMVHIGH_PRO;DLNA.ORG_OP=11",
    "http-get:*:video/x-ms-wmv:*",
    "http-get:*:video/*:*",
    "http-get:*:audio/mp3:*",
    "http-get:*:audio/mpeg:*",
    "http-get:*:audio/mp4:*",
    "http-get:*:audio/x-wav:*",
    "http-get:*:audio/*:*",
};

// The name is a view of a literal, while the value owns its text because many values are built
// just for the call. The name goes into both the opening and the closing tag.
struct OutputElement {
    std::string_view name;
    std::string value;  // already escaped where it carries state
};

// The one-line reply of an action with output elements.
std::string action_reply(std::string_view action, std::string_view urn, std::initializer_list<OutputElement> outputs)
{
    // Action, URN and outputs are inserted without escaping, so callers pass fixed names and
    // escape state such as the current URI themselves.
    std::string body = fmt::format("{}{}<s:Body><u:{}Response xmlns:u=\"{}\">", XML_DECLARATION, ENVELOPE_START,
                                   action, urn);
    // Elements appear in the order the caller lists them. UPnP expects output arguments in the
    // order of the service's SCPD, so the lists below follow that order.
    for (const auto& out : outputs)
        body += fmt::format("<{0}>{1}</{0}>", out.name, out.value);
    body += fmt::format("</u:{}Response></s:Body></s:Envelope>", action);
    return body;
}

// A URI made only of whitespace counts as none, so Play on it neither reports PLAYING nor raises
// an event.
bool has_uri(const RendererState& renderer)
{
    return !trim_unicode_whitespace(renderer.current_uri).empty();
}

// The value cut to the log's bound, or "<none>".
std::string header_for_log(const std::optional<std::string>& value)
{
    return value ? cut_for_log(*value) : std::string("<none>");
}

// Gives a valid clock text for whatever the state holds: an unknown value, a NaN or an infinity
// becomes "00:00:00" and never reaches format_clock_time. When `known` is false, `seconds` isn't
// looked at and may be stale.
std::string clock_or_zero(bool known, double seconds)
{
    return known && std::isfinite(seconds) ? format_clock_time(seconds) : std::string("00:00:00");
}

// The line that records what a phone sent, whatever came of it.
void log_set_uri_diagnostics(std::string_view request, const UriElements& elements,
                             const std::optional<std::string>& url, const std::optional<std::string>& metadata,
                             const std::string& embedded_urls, runtime::DiagnosticsLog& log)
{
    // metadataBytes is the full size of the metadata, although the text printed later in the line
    // is compacted with a limit of 900. It is 0 both for missing and for empty metadata.
    log.append(fmt::format(
        "DLNA SetAVTransportURI diagnostics userAgent={} contentType={} contentLength={} bareCurrentUri={} "
        "flexCurrentUri={} flexNextUri={} metadataBytes={} embeddedUrls={} metadata={} body={}",
        header_for_log(find_header(request, "User-Agent")), header_for_log(find_header(request, "Content-Type")),
        header_for_log(find_header(request, "Content-Length")), or_none(url, 600), or_none(elements.current_uri, 600),
        or_none(elements.next_uri, 600), metadata ? metadata->size() : 0, embedded_urls,
        compact_for_log(metadata ? *metadata : std::string(), 900), compact_for_log(request_body(request), 1200)));
}

// Takes over the URI a control point sends and returns the media event for it. Without a usable
// URL it returns nothing and leaves the renderer untouched, so the previous URI, state and
// position stay in force.
std::optional<RemoteMediaEvent> set_av_transport_uri(RendererState& renderer, std::string_view request,
                                                     runtime::DiagnosticsLog& log, const platform::IdSource& ids,
                                                     const platform::WallClock& wall_clock)
{
    // Each element is read once, for the diagnostics and the item alike.
    const UriElements elements = capture_uri_elements(request);
    // The current item's metadata wins whenever the element is present, even if it is empty; the
    // next item's is only the fallback. This choice affects the diagnostics line alone, since the
    // title and the dedupe key are derived from `elements` itself.
    const auto& metadata = elements.current_metadata ? elements.current_metadata : elements.next_metadata;
    const auto url = extract_bare_uri(elements);
    // These URLs are used for the log only. They never stand in for a missing CurrentURI.
    const auto embedded_urls = find_embedded_urls(request);
    // Has to come before the check of `url`, so that a request that fails to parse leaves its
    // headers and body in the log too.
    log_set_uri_diagnostics(request, elements, url, metadata, join(embedded_urls, " | "), log);

    if (!url) {
        log.append(fmt::format("DLNA SetAVTransportURI without parseable bare CurrentURI probes={}",
                               describe_uri_probes(elements, embedded_urls)));
        return std::nullopt;
    }
    log.append(fmt::format("DLNA SetAVTransportURI parsed CurrentURI url={}", compact_for_log(*url, 600)));
    // A new URI starts from a clean state: stopped, at position 0 and with no known length.
    // Clearing has_duration is enough to hide the old item's length, because position_info ignores
    // duration_seconds while the flag is false. Playback is asked for by a separate Play.
    renderer.current_uri = *url;
    renderer.transport_state = "STOPPED";
    renderer.position_seconds = 0;
    renderer.has_duration = false;

    models::CastMediaItem item =
        models::new_received_item(*url, extract_title(request, elements, *url), ids, wall_clock);
    // The key is computed from the request's elements, which new_received_item isn't given, so it
    // is set once the item exists.
    item.dedupe_key = live_dedupe_key(elements, *url);
    return RemoteMediaEvent{RemoteMediaEvent::MediaItem{std::move(item)}};
}

// Reports a single track whose length is "00:00:00" until has_duration is set. The URI is escaped
// because an "&" in its query would otherwise make the reply malformed.
std::string position_info(const RendererState& renderer)
{
    // One text serves both RelTime and AbsTime, so the two can't differ within a reply. The
    // position has no "known" flag, hence the fixed true; a value that isn't finite still gives
    // zero.
    const std::string position = clock_or_zero(true, renderer.position_seconds);
    return action_reply("GetPositionInfo", AV_TRANSPORT_URN,
                        {{"Track", "0"},
                         {"TrackDuration", clock_or_zero(renderer.has_duration, renderer.duration_seconds)},
                         {"TrackMetaData", ""},
                         {"TrackURI", xml_escape(renderer.current_uri)},
                         {"RelTime", position},
                         {"AbsTime", position},
                         {"RelCount", "0"},
                         {"AbsCount", "0"}});
}

// Only CurrentURI comes from the renderer. MediaDuration is a fixed zero here, so a control point
// learns the length from GetPositionInfo.
std::string media_info(const RendererState& renderer)
{
    return action_reply("GetMediaInfo", AV_TRANSPORT_URN,
                        {{"NrTracks", "1"},
                         {"MediaDuration", "00:00:00"},
                         {"CurrentURI", xml_escape(renderer.current_uri)},
                         {"CurrentURIMetaData", ""},
                         {"NextURI", ""},
                         {"NextURIMetaData", ""},
                         {"PlayMedium", "NETWORK"},
                         {"RecordMedium", "NOT_IMPLEMENTED"},
                         {"WriteStatus", "NOT_IMPLEMENTED"}});
}

std::string transport_info(const RendererState& renderer)
{
    // An empty state isn't among the values the AVTransport SCPD allows for TransportState, so a
    // blank one is reported as STOPPED.
    const bool blank = trim_unicode_whitespace(renderer.transport_state).empty();
    return action_reply("GetTransportInfo", AV_TRANSPORT_URN,
                        {{"CurrentTransportState", blank ? std::string("STOPPED") : xml_escape(renderer.transport_state)},
                         {"CurrentTransportStatus", "OK"},
                         {"CurrentSpeed", "1"}});
}

// What one AVTransport action answers, and the media event it raised.
struct AvTransportCall {
    // The members are references and a view into handle_av_transport's arguments, so a handler
    // must not keep them after it returns. Handlers receive the struct as const, yet they can
    // still change the renderer, because const doesn't reach through a reference member.
    RendererState& renderer;
    std::string_view request;
    runtime::DiagnosticsLog& log;
    const platform::IdSource& ids;
    const platform::WallClock& wall_clock;
};
// The body is the bare envelope; handle_av_transport adds the header lines. The event stays empty
// for actions that concern only the renderer's state.
struct ActionOutcome {
    std::string body;
    std::optional<RemoteMediaEvent> event;
};
using AvTransportHandler = ActionOutcome (*)(const AvTransportCall&);

// For AVTransport only, as the URN is fixed. The second member is an empty event.
ActionOutcome empty_reply(std::string_view action) { return {empty_action_reply(action, AV_TRANSPORT_URN), {}}; }

// Play, Pause and Stop ask for a state; without a URI the renderer stays
// STOPPED whatever was asked.
void request_transport_state(RendererState& renderer, std::string_view state)
{
    renderer.transport_state = normalize_transport_state(state, has_uri(renderer));
}

// The reply is the same whether or not a URL was found, so the sender can't tell the two apart;
// only the event and the log show the difference.
ActionOutcome set_uri_action(const AvTransportCall& c)
{
    auto event = set_av_transport_uri(c.renderer, c.request, c.log, c.ids, c.wall_clock);
    return {empty_action_reply("SetAVTransportURI", AV_TRANSPORT_URN), std::move(event)};
}

// Raises PlayRequested only when there is something to play. With no URI the state ends up
// STOPPED, the event stays empty and the sender still gets a normal PlayResponse.
ActionOutcome play_action(const AvTransportCall& c)
{
    request_transport_state(c.renderer, "PLAYING");
    ActionOutcome outcome = empty_reply("Play");
    if (has_uri(c.renderer))
        outcome.event = RemoteMediaEvent{RemoteMediaEvent::PlayRequested{c.renderer.current_uri}};
    return outcome;
}

// Changes the renderer's state without raising an event, so whoever needs to react to a pause has
// to look at transport_state.
ActionOutcome pause_action(const AvTransportCall& c)
{
    request_transport_state(c.renderer, "PAUSED_PLAYBACK");
    return empty_reply("Pause");
}

// Leaves current_uri and the position alone, so a later Play still has its URI and needs no new
// SetAVTransportURI.
ActionOutcome stop_action(const AvTransportCall& c)
{
    request_transport_state(c.renderer, "STOPPED");
    return empty_reply("Stop");
}

// Names are matched exactly, including case. The lambdas must not capture anything, since only
// then do they convert to the plain function pointer. SetNextAVTransportURI and Seek are
// acknowledged without touching the renderer or raising an event. The names are the same as in
// AV_TRANSPORT_SCPD, so a new action needs a row here and a description there, with its output
// elements in the same order.
constexpr std::pair<std::string_view, AvTransportHandler> AV_TRANSPORT_ACTIONS[] = {
    {"SetAVTransportURI", set_uri_action},
    {"Play", play_action},
    {"Pause", pause_action},
    {"Stop", stop_action},
    {"SetNextAVTransportURI", [](const AvTransportCall&) { return empty_reply("SetNextAVTransportURI"); }},
    {"Seek", [](const AvTransportCall&) { return ActionOutcome{empty_action_reply("Seek", AV_TRANSPORT_URN), {}}; }},
    {"GetMediaInfo", [](const AvTransportCall& c) { return ActionOutcome{media_info(c.renderer), {}}; }},
    {"GetPositionInfo", [](const AvTransportCall& c) { return ActionOutcome{position_info(c.renderer), {}}; }},
    {"GetTransportInfo", [](const AvTransportCall& c) { return ActionOutcome{transport_info(c.renderer), {}}; }},
    {"GetTransportSettings",
     [](const AvTransportCall&) {
         // Fixed answers, equal to the defaults the SCPD declares for CurrentPlayMode and
         // CurrentRecordQualityMode.
         return ActionOutcome{action_reply("GetTransportSettings", AV_TRANSPORT_URN,
                                           {{"PlayMode", "NORMAL"}, {"RecQualityMode", "NOT_IMPLEMENTED"}}),
                              {}};
     }},
    {"GetDeviceCapabilities",
     [](const AvTransportCall&) {
         // Playback from the network only, no recording; these too equal the defaults in the SCPD.
         return ActionOutcome{action_reply("GetDeviceCapabilities", AV_TRANSPORT_URN,
                                           {{"PlayMedia", "NETWORK"},
                                            {"RecMedia", "NOT_IMPLEMENTED"},
                                            {"RecQualityModes", "NOT_IMPLEMENTED"}}),
                              {}};
     }},
    {"GetCurrentTransportActions",
     [](const AvTransportCall&) {
         // The list is constant and doesn't depend on the current transport state.
         return ActionOutcome{action_reply("GetCurrentTransportActions", AV_TRANSPORT_URN, {{"Actions", "Play,Stop,Seek"}}),
                              {}};
     }},
};

// An unknown action's name is echoed in "<u:{name}Response>" only when that
// makes an element name; anything else gets the reply of a request that
// names no action, "u:Response", so the reply stays well-formed whatever a
// peer sends.
std::string echoed_action_name(const std::string& action)
{
    return is_xml_local_name(action) ? action : std::string();
}

// Status 200 with the three extra lines "EXT:", "Cache-Control: no-cache",
// "Pragma: no-cache".
UpnpResponse soap_reply(std::string body)
{
    // The members are filled by position: content type, body, extra header lines, reason phrase,
    // status. A change to the order in UpnpResponse has to be repeated here.
    return UpnpResponse{std::string(XML_CONTENT_TYPE),
                        std::move(body),
                        {"EXT:", "Cache-Control: no-cache", "Pragma: no-cache"},
                        "OK",
                        200};
}

}  // namespace

std::string empty_action_reply(std::string_view action, std::string_view urn)
{
    // The name is inserted twice and unescaped, so callers pass either a literal or the result of
    // echoed_action_name. An empty name gives the element "u:Response".
    return fmt::format("{}\n{}\n  <s:Body>\n    <u:{}Response xmlns:u=\"{}\"></u:{}Response>\n  </s:Body>\n</s:Envelope>",
                       XML_DECLARATION, ENVELOPE_START, action, urn, action);
}

std::string seek_reply_body()
{
    // Gives the same text as the body of the table's Seek row, for callers that need it without a
    // request.
    return empty_action_reply("Seek", AV_TRANSPORT_URN);
}

// Finds the action, logs it and lets the table's handler do the work. Handlers have no way to
// report an error, so each path ends in a status 200 reply.
RouteResult handle_av_transport(RendererState& renderer, std::string_view request, runtime::DiagnosticsLog& log,
                                const platform::IdSource& ids, const platform::WallClock& wall_clock)
{
    // A request that names no action becomes the empty string, which matches no row of the table
    // and so ends in the fallback reply.
    const std::string action = soap_action_name(request).value_or("");
    // Logged before the handler runs, because SetAVTransportURI replaces current_uri and the old
    // value would be lost.
    log.append(fmt::format("DLNA AVTransport action={} currentUriBefore={}",
                           action.empty() ? std::string("<unknown>") : cut_for_log(action),
                           compact_for_log(renderer.current_uri, 240)));
    const AvTransportCall call{renderer, request, log, ids, wall_clock};
    for (const auto& [name, handler] : AV_TRANSPORT_ACTIONS)
        if (action == name) {
            ActionOutcome outcome = handler(call);
            return RouteResult{soap_reply(std::move(outcome.body)), std::move(outcome.event)};
        }
    // Replies with the fixed word "Unknown" instead of the received name, so nothing the sender
    // chose gets into this envelope. The two other services echo the name through
    // echoed_action_name.
    return RouteResult{soap_reply(empty_action_reply("Unknown", AV_TRANSPORT_URN)), std::nullopt};
}

// Get actions answer from the renderer; Set actions change it and share the empty reply at the
// end. A Set whose value is missing leaves the old one in place and is acknowledged all the same.
UpnpResponse handle_rendering_control(RendererState& renderer, std::string_view request)
{
    const std::string action = soap_action_name(request).value_or("");
    // The cap is applied on reading as well, so the answer stays within the 0 to 100 that the SCPD
    // declares whatever the field holds. Passing `action` on unescaped is fine here, as it has
    // just been found equal to a literal.
    if (action == "GetVolume")
        return soap_reply(action_reply(action, RENDERING_CONTROL_URN,
                                       {{"CurrentVolume", std::to_string(std::min<unsigned>(renderer.volume, 100))}}));
    if (action == "GetMute")
        return soap_reply(action_reply(action, RENDERING_CONTROL_URN, {{"CurrentMute", renderer.mute ? "1" : "0"}}));
    if (action == "SetVolume") {
        // For example, "42" sets 42, "180" fits in eight bits and is capped to 100, and "300"
        // doesn't fit, so the volume stays as it was.
        if (auto text = capture_element_plain(request, "DesiredVolume")) {
            // A value over 255 is ignored; one up to 255 is capped at 100.
            if (auto value = parse_unsigned_decimal<std::uint8_t>(*text))
                renderer.volume = static_cast<std::uint8_t>(std::min<unsigned>(*value, 100));
        }
    } else if (action == "SetMute") {
        if (auto text = capture_element_plain(request, "DesiredMute")) {
            // "TRUE", "Yes" and "1" mute. Any other text that is present, such as "0" or "false",
            // unmutes; only a missing element keeps the old setting.
            const std::string lower = ascii_lower(*text);
            renderer.mute = lower == "true" || lower == "yes" || lower == "1";
        }
    }
    // Reached by SetVolume and SetMute as well as by unknown names, so this is both the
    // acknowledgement and the fallback.
    return soap_reply(empty_action_reply(echoed_action_name(action), RENDERING_CONTROL_URN));
}

// Needs no renderer: the answers are constants describing one permanent connection.
UpnpResponse handle_connection_manager(std::string_view request)
{
    const std::string action = soap_action_name(request).value_or("");
    if (action == "GetProtocolInfo") {
        // The whole list travels as one comma-separated string. Source stays empty, because the
        // device only receives media and offers none.
        const std::string sink = join(SINK_PROTOCOL_INFO, ",");
        return soap_reply(action_reply(action, CONNECTION_MANAGER_URN, {{"Source", ""}, {"Sink", xml_escape(sink)}}));
    }
    // "0" is the one connection there is, and it agrees with the RcsID and AVTransportID given
    // below.
    if (action == "GetCurrentConnectionIDs")
        return soap_reply(action_reply(action, CONNECTION_MANAGER_URN, {{"ConnectionIDs", "0"}}));
    // The ConnectionID in the request isn't read, so any ID gets this answer. A PeerConnectionID
    // of "-1" means in UPnP that the peer's connection is unknown.
    if (action == "GetCurrentConnectionInfo")
        return soap_reply(action_reply(action, CONNECTION_MANAGER_URN,
                                       {{"RcsID", "0"},
                                        {"AVTransportID", "0"},
                                        {"ProtocolInfo", "http-get:*:video/*:*"},
                                        {"PeerConnectionManager", ""},
                                        {"PeerConnectionID", "-1"},
                                        {"Direction", "Input"},
                                        {"Status", "OK"}}));
    return soap_reply(empty_action_reply(echoed_action_name(action), CONNECTION_MANAGER_URN));
}

}  // namespace mirava::upnp
