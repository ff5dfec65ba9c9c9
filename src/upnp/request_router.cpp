/*
 * Matches the method and path of a request's first line exactly against fixed routes and builds
 * the reply. GET serves XML documents, of which only the device description is made from the
 * renderer state. POST passes the whole request text on to the control handlers, since their
 * arguments are in the body. SUBSCRIBE and UNSUBSCRIBE are acknowledged without storing anything
 * here, and whatever matches no route ends in one logged 404.
 */
#include "upnp/request_router.h"

#include <fmt/format.h>

#include "base/text.h"
#include "loopback_http/request_line.h"
#include "runtime/diagnostics_log.h"
#include "upnp/descriptions.h"
#include "upnp/text_helpers.h"

namespace mirava::upnp {
namespace {

constexpr std::string_view SUBSCRIPTION_TIMEOUT = "TIMEOUT: Second-1800";

UpnpResponse xml_reply(std::string body)
{
    return UpnpResponse{std::string(XML_CONTENT_TYPE), std::move(body), {}, "OK", 200};
}

UpnpResponse static_xml_reply(std::string_view document)
{
    return xml_reply(std::string(document));
}

UpnpResponse not_found_reply()
{
    return UpnpResponse{"text/plain", "Not Found", {}, "Not Found", 404};
}

struct RequestLine {
    std::string method;  // ASCII upper-cased
    std::string path;    // target without its query
};

// The request text is UTF-8 (the server refuses anything else): any Unicode
// white space parts the words of its first line.
RequestLine read_request_line(std::string_view request)
{
    auto read = loopback_http::read_request_line(
        request, {.unicode_whitespace = true, .upper_case_method = true, .missing_target = ""});
    // Without a `?`, find gives npos and substr keeps the whole target; "/desc.xml?x=1" becomes
    // "/desc.xml". A missing target gives an empty path, which no route matches.
    return {std::move(read.method), read.target.substr(0, read.target.find('?'))};
}

bool is_event_path(std::string_view path)
{
    return path == "/AVTransport/event" || path == "/RenderingControl/event" || path == "/ConnectionManager/event";
}

RouteResult subscribe_reply(const platform::IdSource& subscription_ids)
{
    // The id goes out twice, in the SID header for the peer and as the result's third member for
    // the caller, so it is moved only after the header has been formatted.
    std::string sid = "uuid:" + subscription_ids();
    UpnpResponse reply = xml_reply("");
    reply.extra_headers = {fmt::format("SID: {}", sid), std::string(SUBSCRIPTION_TIMEOUT)};
    return {std::move(reply), std::nullopt, std::move(sid)};
}

RouteResult logged_not_found(const RequestLine& line, std::string_view request, runtime::DiagnosticsLog& log)
{
    // Method, path and first line are the peer's own text of any length, so each is shortened
    // before it reaches the log.
    log.append(fmt::format("DLNA HTTP route not found method={} path={} firstLine={}", cut_for_log(line.method),
                           cut_for_log(line.path), compact_for_log(first_line(request), 220)));
    return RouteResult{not_found_reply(), std::nullopt};
}

}  // namespace

RouteResult route_request(RendererState& renderer, std::string_view request, runtime::DiagnosticsLog& log,
                          const platform::IdSource& ids, const platform::WallClock& wall_clock)
{
    const RequestLine line = read_request_line(request);
    const std::string& m = line.method;
    const std::string& p = line.path;
    if (m == "GET") {
        if (p == "/description.xml" || p == "/desc.xml")
            return {xml_reply(device_description(renderer.device_name, renderer.udn)), std::nullopt};
        if (p == "/AVTransport.xml")
            return {static_xml_reply(AV_TRANSPORT_SCPD), std::nullopt};
        if (p == "/RenderingControl.xml")
            return {static_xml_reply(RENDERING_CONTROL_SCPD), std::nullopt};
        if (p == "/ConnectionManager.xml")
            return {static_xml_reply(CONNECTION_MANAGER_SCPD), std::nullopt};
    } else if (m == "POST") {
        if (p == "/AVTransport/control")
            return handle_av_transport(renderer, request, log, ids, wall_clock);
        if (p == "/RenderingControl/control")
            return {handle_rendering_control(renderer, request), std::nullopt};
        if (p == "/ConnectionManager/control")
            return {handle_connection_manager(request), std::nullopt};
    } else if (m == "SUBSCRIBE" && is_event_path(p)) {
        return subscribe_reply(ids);
    } else if (m == "UNSUBSCRIBE" && is_event_path(p)) {
        return {xml_reply(""), std::nullopt};
    }
    // A known path under the wrong method also lands here: GET on "/AVTransport/control" enters
    // the GET branch, matches nothing there and drops out of the chain.
    return logged_not_found(line, request, log);
}

}  // namespace mirava::upnp
