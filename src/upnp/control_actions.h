#pragma once
// The SOAP actions of AVTransport, RenderingControl and ConnectionManager.
// Forgiving: every request gets status 200 and a well-formed envelope.
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/uuid.h"
#include "runtime/diagnostics_log.h"
#include "upnp/renderer_state.h"
#include "upnp/upnp_response.h"

namespace mirava::upnp {

inline constexpr std::string_view AV_TRANSPORT_URN = "urn:schemas-upnp-org:service:AVTransport:1";
inline constexpr std::string_view RENDERING_CONTROL_URN = "urn:schemas-upnp-org:service:RenderingControl:1";
inline constexpr std::string_view CONNECTION_MANAGER_URN = "urn:schemas-upnp-org:service:ConnectionManager:1";

// A reply and, for SetAVTransportURI and Play, the media event it raised.
struct RouteResult {
    UpnpResponse response;
    std::optional<RemoteMediaEvent> event;
    // A SUBSCRIBE's new subscription id ("uuid:" and the UUID), as its SID
    // header line gives it.
    std::optional<std::string> subscription_id;
};

// The six-line reply of an action without output arguments; the name is
// inserted as given.
std::string empty_action_reply(std::string_view action, std::string_view urn);
std::string seek_reply_body();

// A cast's item takes its id from `ids` and its received time from
// `wall_clock`.
RouteResult handle_av_transport(RendererState& renderer, std::string_view request, runtime::DiagnosticsLog& log,
                                const platform::IdSource& ids, const platform::WallClock& wall_clock);
UpnpResponse handle_rendering_control(RendererState& renderer, std::string_view request);
UpnpResponse handle_connection_manager(std::string_view request);

}  // namespace mirava::upnp
