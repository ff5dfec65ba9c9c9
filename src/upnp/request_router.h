#pragma once
// Routes one whole HTTP request text to a description, a control action, a
// subscription stub (with the id it gave, "uuid:" and one from
// `subscription_ids`) or the logged 404. Runs with the renderer state
// locked; never fails, never waits.
#include <string>
#include <string_view>

#include "platform/uuid.h"
#include "runtime/diagnostics_log.h"
#include "upnp/renderer_state.h"
#include "upnp/control_actions.h"
#include "upnp/upnp_response.h"

namespace mirava::upnp {

RouteResult route_request(RendererState& renderer, std::string_view request, runtime::DiagnosticsLog& log,
                          const platform::IdSource& subscription_ids);

}  // namespace mirava::upnp
